/*
 * Builds and saves what a session leaves for later analysis: a JSON snapshot of touch and game
 * state, kept to a small rotating set, and exit reports written to paths the environment can set.
 * A snapshot goes from the enable check to the folder writer, which picks the name, gathers the
 * text, replaces the file as a whole and only then prunes old ones. The exit reports begin with
 * the self-heal pair and go on to the logs whose variables are set. The calls the session makes
 * return nothing, so a failed file write here does not change the exit code.
 */
#include "session/end/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/cart/rom_header.h"
#include "host/touch_input.h"
#include "platform/env_switch.h"
#include "platform/file_replace.h"
#include "platform/printable_text.h"
#include "platform/standard_output.h"
#include "runtime/core/exec_logs.h"
#include "runtime/heal/miss_log.h"
#include "runtime/heal/self_heal.h"
#include "runtime/interp/globals.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// Room for 1 MiB up front, so that ordinary touch and game text is appended without reallocating;
// longer content still grows the string.
constexpr size_t kDiagnosticsReserve = 1u << 20;
// Counts characters without the terminator; a longer name is refused, not cut.
constexpr size_t kDiagnosticsNameMax = 95;

// Output callback handed to the game: `out` is the string that json building passes along with it.
// Each call adds to the end, so the text may arrive in several pieces, and the length decides how
// much is taken, not a terminator.
void append_text(std::string* out, const char* text, size_t length)
{
    if (out != nullptr && text != nullptr) out->append(text, length);
}

// Removes the oldest names beyond kDiagnosticsKeep; errors are ignored.
void rotate_diagnostics(const fs::path& folder)
{
    std::error_code ec;
    std::vector<fs::path> files;
    // The error_code forms keep a missing or unreadable folder from throwing; the walk just ends
    // with the names found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (name.rfind("session-", 0) == 0 && p.extension() == ".json") files.push_back(p);
    }
    // Paths compare as text, so the order is by time while the Unix times have equally many
    // digits.
    std::sort(files.begin(), files.end());
    // With 10 files and 8 to keep, i runs over 0 and 1, so the two lowest names go. Adding to i
    // instead of subtracting from size() avoids unsigned wraparound when there are fewer than 8
    // files.
    for (size_t i = 0; i + kDiagnosticsKeep < files.size(); ++i) fs::remove(files[i], ec);
}

// The returned pointer refers into *storage, so the caller's string must outlive its use and stay
// unchanged meanwhile.
const char* env_or(const char* name, const std::string& fallback, std::string* storage)
{
    *storage = env_string(name).value_or(fallback);
    return storage->c_str();
}

void write_iwram_dump(const char* path, const gba::GbaBus& bus)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(reinterpret_cast<const char*>(bus.iwram()), gba::GbaBus::kIwramSize);
        // Closing before the second check lets an error while flushing the last buffered bytes
        // show in the stream state; a failed open reaches that same check.
        out.close();
    }
    if (!out) {
        std::fprintf(stderr, "[ostrel:runtime] could not write IWRAM dump \"%s\"\n", printable_text(path).c_str());
        return;
    }
    std::printf("iwram_dump_saved path=\"%s\" bytes=32768\n", printable_text(path).c_str());
}

}  // namespace

bool session_diagnostics_enabled(const RunOptions& options)
{
    if (options.game_diagnostics == nullptr && options.touch_mapper == nullptr) return false;
    return env_flag("OSTREL_SESSION_DIAGNOSTICS");
}

// The reason, the touch text and the game text go in unescaped, so each must already be valid at
// its place in the JSON. A game callback that is absent or appends nothing gives "game":null,
// which keeps the object well formed.
std::string session_diagnostics_json(const RunOptions& options, const char* reason, int64_t unix_time, uint64_t frame,
                                     const std::string& touch_json)
{
    std::string out;
    out.reserve(kDiagnosticsReserve);
    char head[160];
    std::snprintf(head, sizeof head, "{\"reason\":\"%s\",\"unix_time\":%lld,\"frame\":%llu,\"touch\":", reason,
                  static_cast<long long>(unix_time), static_cast<unsigned long long>(frame));
    out += head;
    out += touch_json;
    out += ",\"game\":";
    std::string game;
    if (options.game_diagnostics != nullptr) options.game_diagnostics(append_text, &game);
    out += game.empty() ? std::string("null") : game;
    out += "}\n";
    return out;
}

std::string session_diagnostics_file_name(int64_t unix_time, uint64_t frame, const char* reason)
{
    char name[kDiagnosticsNameMax + 1];
    // snprintf returns the length the full name needs, even when it did not fit, so the check
    // below catches truncation. For time 1000, frame 60 and reason "exit" the name is
    // "session-1000-60-exit.json".
    const int n = std::snprintf(name, sizeof name, "session-%lld-%llu-%s.json", static_cast<long long>(unix_time),
                                static_cast<unsigned long long>(frame), reason);
    if (n < 0 || static_cast<size_t>(n) > kDiagnosticsNameMax) return std::string();
    return name;
}

std::string session_diagnostics_write_to(const std::string& folder, const RunOptions& options, const char* reason,
                                         int64_t unix_time, uint64_t frame)
{
    std::error_code ec;
    // The error is not examined: if the folder could not be made, the replacement below fails and
    // reports it.
    fs::create_directories(folder, ec);
    const std::string name = session_diagnostics_file_name(unix_time, frame, reason);
    if (name.empty()) {
        std::fprintf(stderr, "[ostrel:runtime] session diagnostics name too long, not written (reason %s)\n", reason);
        return std::string();
    }
    std::string touch;
    TouchInput::instance()->diagnostics_json(&touch);
    const std::string content = session_diagnostics_json(options, reason, unix_time, frame, touch);

    const std::string final_path = (fs::path(folder) / name).string();
    const ReplaceResult written = replace_file(final_path, content.data(), content.size());
    if (!written.ok()) {
        std::fprintf(stderr, "[ostrel:runtime] session diagnostics write FAILED: %s\n",
                     printable_text(written.temp_path).c_str());
        return std::string();
    }
    // Pruning comes after a successful write, so a failed one costs no older file. The new file is
    // among those counted.
    rotate_diagnostics(folder);
    std::fprintf(stderr, "[ostrel:runtime] session diagnostics (%s): %s (%zu bytes)\n", reason,
                 printable_text(final_path).c_str(), content.size());
    std::fflush(stderr);
    return final_path;
}

void session_diagnostics_write(const RunOptions& options, const char* reason, uint64_t frame)
{
    if (!session_diagnostics_enabled(options)) return;
    session_diagnostics_write_to(kDiagnosticsFolder, options, reason, static_cast<int64_t>(std::time(nullptr)), frame);
}

std::string exit_report_id(const std::string& game_code)
{
    std::string id;
    for (const char c : game_code) {
        // The cast matters because isalnum is undefined for negative char values. Dropping
        // everything else keeps path separators out of the default report names: "AB-1" becomes
        // "AB1", and "--" becomes "unknown".
        if (std::isalnum(static_cast<unsigned char>(c))) id += c;
    }
    return id.empty() ? std::string("unknown") : id;
}

void session_miss_reports(const gba::GbaRomHeader& header)
{
    // A force-interpreted run does not run the translated code, so it says
    // nothing about static coverage: a static run's reports stay as they are.
    if (g_force_interp) {
        std::fprintf(stderr,
                     "self_heal: force-interpreted run (OSTREL_FORCE_INTERP); the coverage report and the "
                     "proposal are not written\n");
        return;
    }
    const std::string id = exit_report_id(header.game_code);
    // Separate strings back the two path pointers and live until the end of the function, past
    // both report calls.
    std::string proposal;
    std::string coverage;
    self_heal_exit_report(env_or("OSTREL_MISS_FRAG", "recomp_master_misses_" + id + ".toml.frag", &proposal));
    self_heal_write_coverage(env_or("OSTREL_COVERAGE_JSON", "recomp_coverage_" + id + ".json", &coverage));
    flush_stdout();
}

void session_exit_reports(const gba::GbaRomHeader& header, const gba::GbaBus& bus)
{
    session_miss_reports(header);
    // In this and the next two blocks the optional lives for the whole block, which keeps `path`
    // valid for both the writer and the confirmation line.
    if (const std::optional<std::string> env = env_string("OSTREL_FP_SAVE")) {
        const char* path = env->c_str();
        const unsigned records = runtime_insn_fp_save(path);
        std::printf("fp_ring_saved path=\"%s\" records=%u\n", printable_text(path).c_str(), records);
    }
    if (const std::optional<std::string> env = env_string("OSTREL_IRQ_LOG")) {
        const char* path = env->c_str();
        const unsigned records = runtime_irq_log_write_csv(path);
        std::printf("irq_log_saved path=\"%s\" records=%u\n", printable_text(path).c_str(), records);
    }
    if (const std::optional<std::string> env = env_string("OSTREL_SWI_LOG")) {
        const char* path = env->c_str();
        const unsigned records = runtime_swi_log_write_csv(path);
        std::printf("swi_log_saved path=\"%s\" records=%u\n", printable_text(path).c_str(), records);
    }
    if (const std::optional<std::string> path = env_string("OSTREL_IWRAM_DUMP")) write_iwram_dump(path->c_str(), bus);
    flush_stdout();
}

}  // namespace ostrel
