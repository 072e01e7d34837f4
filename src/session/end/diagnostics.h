// What a session leaves behind for later analysis: the rotating session
// diagnostics JSON (touch model and the game's own diagnostics) and the exit
// reports (self-heal proposal and coverage, requested logs, IWRAM image).
#pragma once

#include <cstdint>
#include <string>

#include "session/record/run_options.h"

namespace gba {
class GbaBus;
struct GbaRomHeader;
}  // namespace gba

namespace ostrel {

inline constexpr const char* kDiagnosticsFolder = "diagnostics";
inline constexpr size_t kDiagnosticsKeep = 8;

// OSTREL_SESSION_DIAGNOSTICS on (set, not empty, not starting with '0') and
// the game supplies diagnostics or a touch mapper.
bool session_diagnostics_enabled(const RunOptions& options);

// The file's content: {"reason":..,"unix_time":..,"frame":..,"touch":<touch>,"game":<game or null>} and "\n".
std::string session_diagnostics_json(const RunOptions& options, const char* reason, int64_t unix_time, uint64_t frame,
                                     const std::string& touch_json);

// "session-<unix_time>-<frame>-<reason>.json".
std::string session_diagnostics_file_name(int64_t unix_time, uint64_t frame, const char* reason);

// Writes one diagnostics file into `folder` (created when missing) through
// a temporary, then keeps only the kDiagnosticsKeep greatest "session-*.json"
// names. Returns the final path, or empty after a failed write.
std::string session_diagnostics_write_to(const std::string& folder, const RunOptions& options, const char* reason,
                                         int64_t unix_time, uint64_t frame);

// The session call: nothing unless enabled; writes into "diagnostics".
void session_diagnostics_write(const RunOptions& options, const char* reason, uint64_t frame);

// The game code with everything but letters and digits removed, or "unknown".
std::string exit_report_id(const std::string& game_code);

// The miss log's proposal and coverage reports (OSTREL_MISS_FRAG,
// OSTREL_COVERAGE_JSON or their default names); a force-interpreted run
// leaves them alone and says so. Also written before a fatal stop.
void session_miss_reports(const gba::GbaRomHeader& header);

// Proposal and coverage reports, then OSTREL_FP_SAVE, OSTREL_IRQ_LOG,
// OSTREL_SWI_LOG and OSTREL_IWRAM_DUMP when set.
void session_exit_reports(const gba::GbaRomHeader& header, const gba::GbaBus& bus);

}  // namespace ostrel
