// The host pump (the window session's service routine for host input,
// hotkeys, savestate slots, rewind and suspend files) and the file names of
// the savestate slots and suspend files. Outside window mode the pump does
// nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace ostrel {

struct SessionConfig;
struct HostInputState;

// `path` with the extension of its last component replaced by `extension`
// (which includes its dot). A component "." or "..", or one whose only dot
// is its first character, has no extension and gets `extension` appended.
std::string replace_path_extension(const std::string& path, const std::string& extension);

// rom_path with ".state<slot>" (game.gba, slot 3 -> game.state3).
std::string savestate_slot_path(const SessionConfig& config, int slot);
// rom_path with ".suspend.state" / ".suspend.pending".
std::string suspend_state_path(const SessionConfig& config);
std::string suspend_pending_path(const SessionConfig& config);
// Removes the pending marker; a missing file is no error.
void suspend_clear_pending(const SessionConfig& config);

// One rewind point: the PPU frame it was taken at and a whole snapshot.
struct RewindEntry {
    uint64_t frame = 0;
    std::vector<uint8_t> bytes;
};

// Frames between rewind captures (0 counts as 1) and the history length
// (0 without rewind seconds).
uint64_t rewind_interval_frames(uint8_t interval);
uint64_t rewind_capacity(uint8_t seconds, uint8_t interval);
// The newest entry taken at or before one second (60 frames) before
// `frame` (0 at the start), searched newest first; npos when there is none.
inline constexpr size_t kNoRewindEntry = static_cast<size_t>(-1);
size_t rewind_target(const std::deque<RewindEntry>& history, uint64_t frame);

// The window's fast-forward multiplier held to 2..10.
int32_t clamp_fast_forward_multiplier(int32_t multiplier);
// The solar override level (-1 none, else 0..8) after one brighter or
// dimmer press; both or neither pressed leave it as it is.
int32_t solar_override_step(int32_t level, bool brighter, bool dimmer);

// What the pump keeps between its calls beyond the loop's own state.
struct HostPumpState {
    bool assist_fast = false;  // the assist script's fast_on / fast_off
    uint64_t rewind_capacity = 0;
    uint64_t rewind_interval = 1;
    uint64_t next_rewind_capture = 0;
    std::deque<RewindEntry> rewind_history;  // oldest first

    // Set by the present hook around its pump call: a slot load or rewind is
    // then only recorded, the hook asks to unwind and the main loop applies
    // it before the next step (host_pump_apply_deferred).
    bool in_present_hook = false;
    int32_t deferred_slot = 0;
    bool deferred_rewind = false;
    bool deferred_observe_load = false;  // the observe server's load waits in its slot

    // Replaces HostWindow::poll_input when set (tests script the host).
    std::function<void(HostInputState*)> poll;

    bool load_deferred() const { return deferred_slot != 0 || deferred_rewind || deferred_observe_load; }
};

struct Session;

// The rewind parameters and the first capture frame of a starting session.
void host_pump_setup(Session& s);

// One service pass; returns at once unless the session runs in window mode.
void host_pump(Session& s);

// Serves a load the pump deferred inside the present hook and installs the
// windowed present hook again (which clears the runtime's unwind request);
// false when nothing was deferred.
bool host_pump_apply_deferred(Session& s);

// The periodic hook of a window session: keeps the host's events flowing
// while translated code runs for long stretches.
void window_pump_hook(Session& s);

}  // namespace ostrel
