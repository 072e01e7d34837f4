/*
 * A load has two halves: the snapshot code writes into the live machine through the pointers of
 * session_snapshot_context, then session_after_load brings the host-side counters and clocks into
 * line with the restored state. The path helpers derive the savestate and suspend names from the
 * ROM path, so those files sit beside the ROM and differ from it only in extension.
 */
#include "session/files/state_files.h"

#include <filesystem>
#include <system_error>

#include "hardware/apu/pcm_mixer.h"
#include "hardware/machine.h"
#include "runtime/core/exec_logs.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"
#include "session/record/session.h"
#include "tools/snapshot/mod_state.h"

namespace ostrel {

// The context only borrows: it points into the session and at the characters of its SHA-1 string,
// so it must not outlive either.
SnapshotContext session_snapshot_context(Session& s)
{
    SnapshotContext ctx;
    ctx.bus = &s.bus();
    ctx.ppu = &s.ppu();
    ctx.rom_sha1 = s.images.rom_sha1.c_str();
    ctx.steps = &s.counters.step_count;
    ctx.cycles = &s.counters.halted_cycle_count;
    ctx.frames = &s.counters.step_frame;
    ctx.mod_state_registry = ModStateRegistry::instance();
    return ctx;
}

bool session_load_state_file(Session& s, const std::string& path, std::string* error)
{
    std::string err;
    if (!snapshot_load_file(path.c_str(), session_snapshot_context(s), &err)) {
        if (error != nullptr) *error = err;
        return false;
    }
    // Reached only after a successful load; a failed one returns with the mixer, the cycle count
    // and the load generation untouched.
    session_after_load(s, true);
    return true;
}

void session_after_load(Session& s, bool reset_mixer)
{
    if (reset_mixer) gba::host_mixer_reset();
    s.counters.step_frame = s.ppu().frame_counter;
    runtime_settle_ticks();
    g_runtime_cycles = 0;
    runtime_insn_fp_reset();
    // make_game_frame_info passes this number to the game's frame hook, which can detect a load by
    // comparing it with the last one seen.
    g_runtime_load_generation += 1;
}

std::string replace_path_extension(const std::string& path, const std::string& extension)
{
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string component = path.substr(start);
    // The dot is searched for in the last component only, so one in a directory name is not taken
    // for an extension. For "dir.v1/game.gba", start is 7 and dot is 4, and the first 11
    // characters, "dir.v1/game", are kept.
    const size_t dot = component.find_last_of('.');
    const bool none = component == "." || component == ".." || dot == std::string::npos || dot == 0;
    if (none) return path + extension;
    return path.substr(0, start + dot) + extension;
}

std::string savestate_slot_path(const SessionConfig& config, int slot)
{
    return replace_path_extension(config.rom_path, ".state" + std::to_string(slot));
}

std::string suspend_state_path(const SessionConfig& config)
{
    return replace_path_extension(config.rom_path, ".suspend.state");
}

std::string suspend_pending_path(const SessionConfig& config)
{
    return replace_path_extension(config.rom_path, ".suspend.pending");
}

void suspend_clear_pending(const SessionConfig& config)
{
    // With an error_code the removal reports failure through ec instead of throwing, and ec is
    // dropped here.
    std::error_code ec;
    std::filesystem::remove(suspend_pending_path(config), ec);
}

}  // namespace ostrel
