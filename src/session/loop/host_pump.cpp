/*
 * Turns one poll of the host into changes to the session: keys and gyro for the guest, window
 * settings, pause and fast-forward, and state files. Scripted events are merged into the polled
 * state before anything acts on it, so they take the same path as real presses. Slot saves, slot
 * loads and rewinds come last, because a load replaces the machine the earlier steps worked on.
 * Inside the present hook loads are only noted in the pump state and carried out later. A load
 * that succeeds also resets presentation, pacing and the rewind schedule to fit the new frame
 * counter.
 */
#include "session/loop/host_pump.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "hardware/machine.h"
#include "host/host_window.h"
#include "platform/printable_text.h"
#include "platform/standard_output.h"
#include "runtime/flow/yield.h"
#include "runtime/runtime_arm.h"
#include "session/end/diagnostics.h"
#include "session/files/input_replay.h"
#include "session/files/save_flush.h"
#include "session/files/state_files.h"
#include "session/loop/observe_mailbox.h"
#include "session/record/session.h"
#include "session/record/session_config.h"
#include "tools/snapshot/snapshot.h"

namespace ostrel {

namespace {

constexpr uint64_t kRewindLookBackFrames = 60;
constexpr int32_t kGyroRateLimit = 1536;
constexpr int32_t kDragGyroFactor = 25;
constexpr float kStickGyroFactor = -128.0f;
constexpr int32_t kVolumeStep = 10;

bool assist_tools_available(const Session& s)
{
    // With the gate at 0 the tools are available whatever the window says; otherwise the window's
    // setting decides on each call.
    return s.options.assist_tools_gate == 0 || s.window.assist_tools_enabled();
}

void reset_pacer(Session& s)
{
    if (s.pacer.has_value()) s.pacer->reset();
}

void capture_rewind(Session& s)
{
    HostPumpState& p = s.pump;
    const uint64_t f = s.ppu().frame_counter;
    if (p.rewind_capacity == 0 || !assist_tools_available(s) || f < p.next_rewind_capture) return;
    RewindEntry entry;
    entry.frame = f;
    std::string err;
    if (snapshot_serialize(&entry.bytes, session_snapshot_context(s), &err)) {
        p.rewind_history.push_back(std::move(entry));
        while (p.rewind_history.size() > p.rewind_capacity) p.rewind_history.pop_front();
    } else {
        std::fprintf(stderr, "[ostrel:runtime] rewind capture failed: %s\n", printable_text(err).c_str());
    }
    // Set after a failure too, so a failing capture is tried again one interval later and not on
    // every pump. With interval 10, an attempt at frame 100 puts the next at 110.
    p.next_rewind_capture = f + p.rewind_interval;
}

void poll(Session& s, HostInputState* state)
{
    *state = HostInputState{};
    // A poll function in the pump state takes the window's place entirely.
    if (s.pump.poll) {
        s.pump.poll(state);
    } else {
        s.window.poll_input(state);
    }
}

void serve_assist_events(Session& s, HostInputState& state)
{
    AssistScript& script = s.input.assist;
    // Stops at the first event that is not due yet, so the script must be sorted by pump. Events
    // sharing a pump run in one pass, where a second save slot overwrites the first. The cursor
    // only moves forward, so each event is served once; fast-forward lasts until its off event,
    // the others for this pass.
    while (script.cursor < script.events.size() && script.events[script.cursor].pump <= s.pump_count) {
        const AssistEvent& e = script.events[script.cursor++];
        switch (e.kind) {
        case kAssistFastOn: s.pump.assist_fast = true; break;
        case kAssistFastOff: s.pump.assist_fast = false; break;
        case kAssistSaveSlot: state.save_slot = static_cast<int32_t>(e.slot); break;
        case kAssistLoadSlot: state.load_slot = static_cast<int32_t>(e.slot); break;
        case kAssistRewind: state.rewind_step = 1; break;
        default: break;
        }
        std::printf("assist_script_event pump=%llu action=%s\n", static_cast<unsigned long long>(e.pump),
                    e.action.c_str());
        flush_stdout();
    }
}

void apply_gyro(Session& s, const HostInputState& state)
{
    gba::GbaGyro& gyro = s.bus().gyro;
    if (!gyro.enabled()) return;
    // A drag takes precedence over the stick. With sensitivity and calibration at 1, a drag of 10
    // gives 250, and one of 62 gives 1550, which is held to 1536.
    float rate = state.drag_active != 0 ? static_cast<float>(state.drag_dx * kDragGyroFactor)
                                        : state.gyro_rate * kStickGyroFactor;
    const float calibration = (std::isfinite(s.options.gyro_calibration) && s.options.gyro_calibration > 0.0f)
                                  ? s.options.gyro_calibration
                                  : 1.0f;
    rate = rate * s.config().gyro_sensitivity * calibration;
    // clamp would pass a NaN through, and converting that to an integer is undefined; infinities
    // are caught by the clamp.
    if (std::isnan(rate)) rate = 0.0f;
    rate = std::clamp(std::trunc(rate), static_cast<float>(-kGyroRateLimit), static_cast<float>(kGyroRateLimit));
    gyro.set_rate(static_cast<int32_t>(rate));
}

void write_pending_file(const std::string& path, uint64_t frame)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(frame));
    std::fclose(f);
}

void serve_lifecycle(Session& s, const HostInputState& state)
{
    const bool terminating = state.terminating != 0;
    const SessionConfig& c = s.config();
    const bool ok_flush = session_save_flush(s);
    input_record_flush(s.input.record);
    const uint64_t frame = s.ppu().frame_counter;
    session_diagnostics_write(s.options, terminating ? "terminating" : "background", frame);
    const std::string state_path = suspend_state_path(c);
    std::string err;
    const bool saved = snapshot_save_file(state_path.c_str(), session_snapshot_context(s), &err);
    // The pending file is written only once the state file is saved, so it is not created for a
    // state that failed to save.
    if (saved) write_pending_file(suspend_pending_path(c), frame);
    if (terminating) s.suspend_saved_at_exit = saved;
    std::fprintf(stderr, "[ostrel:runtime] %s: save=%s suspend_state=%s%s%s\n",
                 terminating ? "terminating" : "entering background", ok_flush ? "flushed" : "FAILED",
                 saved ? printable_text(state_path).c_str() : "FAILED ", saved ? "" : printable_text(err).c_str(), "");
    std::fflush(stderr);
    if (terminating) return;
    // Everything is on file before this wait begins. Coming back drops the pending mark and
    // restarts pacing, since the time spent waiting was not frame time; a false result ends the
    // session as a quit does.
    if (s.window.wait_while_backgrounded()) {
        suspend_clear_pending(c);
        reset_pacer(s);
    } else {
        s.loop.quit_requested = true;
        runtime_request_end();
    }
}

void serve_solar(Session& s, const HostInputState& state)
{
    if (!s.bus().solar.enabled()) return;
    if (state.solar_live != 0) {
        g_solar_override_level = -1;
        std::printf("solar_override=off (%s)\n",
                    s.options.solar_level != nullptr ? "game provider resumes" : "no provider, sensor dark");
        flush_stdout();
        return;
    }
    // Both or neither pressed changes nothing. Past this line the step gives 0 to 8, so the level
    // is a valid table index when printed; level 0 is shown as 1/9.
    if ((state.solar_brighter != 0) == (state.solar_dimmer != 0)) return;
    g_solar_override_level =
        solar_override_step(g_solar_override_level, state.solar_brighter != 0, state.solar_dimmer != 0);
    std::printf("solar_level=%d/9 brightness=%u (override; SolarLive releases)\n", g_solar_override_level + 1,
                static_cast<unsigned>(kSolarOverrideLevels[g_solar_override_level]));
    flush_stdout();
}

void serve_hotkeys(Session& s, const HostInputState& state)
{
    HostWindow& w = s.window;
    if (state.fullscreen != 0) {
        // A configured mode of 0 would make the key do nothing from a window, so mode 1 is used
        // then.
        const int32_t mode = s.config().fullscreen == 0 ? 1 : s.config().fullscreen;
        w.set_fullscreen(w.fullscreen_mode() == 0 ? mode : 0);
    }
    if (state.window_bigger != 0) w.step_scale(+1);
    if (state.window_smaller != 0) w.step_scale(-1);
    if (state.volume_up != 0) w.set_volume(w.volume() + kVolumeStep);
    if (state.volume_down != 0) w.set_volume(w.volume() - kVolumeStep);
    if (state.display_perf != 0) w.set_title_fps(!w.title_fps());
    if (state.pause != 0) {
        s.loop.paused = !s.loop.paused;
        if (!s.loop.paused) reset_pacer(s);
    }
}

void save_slot(Session& s, int32_t slot)
{
    const std::string path = savestate_slot_path(s.config(), slot);
    std::string err;
    if (snapshot_save_file(path.c_str(), session_snapshot_context(s), &err)) {
        std::printf("savestate_saved slot=%d path=\"%s\"\n", slot, printable_text(path).c_str());
        flush_stdout();
    } else {
        std::fprintf(stderr, "[ostrel:runtime] savestate save (slot %d) failed: %s\n", slot,
                     printable_text(err).c_str());
    }
}

}  // namespace

void host_pump_load_slot(Session& s, int32_t slot)
{
    const std::string path = savestate_slot_path(s.config(), slot);
    std::string err;
    if (!session_load_state_file(s, path, &err)) {
        std::fprintf(stderr, "[ostrel:runtime] savestate load (slot %d) failed: %s\n", slot,
                     printable_text(err).c_str());
        return;
    }
    const uint64_t frame = s.ppu().frame_counter;
    std::printf("savestate_loaded slot=%d path=\"%s\" pc=0x%08x frame=%llu\n", slot, printable_text(path).c_str(),
                g_cpu.R[15], static_cast<unsigned long long>(frame));
    flush_stdout();
    // One short of the loaded frame, so that frame does not count as already presented. At frame 0
    // the subtraction wraps to the largest value, which still differs from 0.
    s.counters.last_presented_frame = frame - 1;
    reset_pacer(s);
    // The entries belong to the run that was just left. With the history empty, the next capture
    // is due at the loaded frame itself.
    s.pump.rewind_history.clear();
    s.pump.next_rewind_capture = frame;
}

namespace {

void print_rewind_not_ready()
{
    std::fprintf(stderr, "[ostrel:runtime] rewind history is not ready yet\n");
}

}  // namespace

void host_pump_rewind(Session& s)
{
    HostPumpState& p = s.pump;
    // With entries at 100, 160 and 220 and the guest at frame 230, the target is 170: entry 160 is
    // loaded, 220 is dropped, and with interval 60 the next capture falls at 220 again.
    const size_t index = rewind_target(p.rewind_history, s.ppu().frame_counter);
    if (index == kNoRewindEntry) {
        print_rewind_not_ready();
        return;
    }
    const RewindEntry& entry = p.rewind_history[index];
    std::string err;
    if (!snapshot_deserialize(entry.bytes.data(), entry.bytes.size(), session_snapshot_context(s), &err)) {
        std::fprintf(stderr, "[ostrel:runtime] rewind failed: %s\n", printable_text(err).c_str());
        return;
    }
    session_after_load(s, false);
    // Later entries lie ahead of the restored frame and would break the ascending order the search
    // relies on. The loaded entry stays, so it can be used again.
    p.rewind_history.erase(p.rewind_history.begin() + static_cast<std::ptrdiff_t>(index) + 1, p.rewind_history.end());
    const uint64_t frame = s.ppu().frame_counter;
    s.counters.last_presented_frame = frame - 1;
    p.next_rewind_capture = p.rewind_interval + frame;
    reset_pacer(s);
    std::printf("rewind_loaded frame=%llu\n", static_cast<unsigned long long>(frame));
    flush_stdout();
}

namespace {

// Loads replace the CPU state; inside the present hook the interrupted
// translated function would go on with the loaded registers, so there they
// wait for the main loop.
void serve_loads(Session& s, const HostInputState& state, bool assist)
{
    HostPumpState& p = s.pump;
    if (state.load_slot != 0) {
        if (p.in_present_hook) {
            p.deferred_slot = state.load_slot;
        } else {
            host_pump_load_slot(s, state.load_slot);
        }
    }
    if (state.rewind_step == 0 || !assist) return;
    if (!p.in_present_hook) {
        // With a slot load already waiting, the rewind is deferred without a look at the history.
        // Otherwise a history with no match is reported here, so no load is deferred for nothing.
        host_pump_rewind(s);
    } else if (p.deferred_slot != 0 || rewind_target(p.rewind_history, s.ppu().frame_counter) != kNoRewindEntry) {
        p.deferred_rewind = true;
    } else {
        print_rewind_not_ready();
    }
}

}  // namespace

uint64_t rewind_interval_frames(uint8_t interval)
{
    return interval == 0 ? 1 : interval;
}

uint64_t rewind_capacity(uint8_t seconds, uint8_t interval)
{
    if (seconds == 0) return 0;
    const uint64_t step = rewind_interval_frames(interval);
    // Rounds up, then adds one, because n entries span only n - 1 intervals. One second at
    // interval 7 gives 66 / 7 = 9, plus 1 is 10 entries, which span 63 frames.
    return (static_cast<uint64_t>(seconds) * 60 + step - 1) / step + 1;
}

size_t rewind_target(const std::deque<RewindEntry>& history, uint64_t frame)
{
    const uint64_t target = frame >= kRewindLookBackFrames ? frame - kRewindLookBackFrames : 0;
    // Counts down with i one above the index, so the unsigned value stops at 0 without wrapping.
    // The first match is the newest only because frames ascend.
    for (size_t i = history.size(); i > 0; --i) {
        if (history[i - 1].frame <= target) return i - 1;
    }
    return kNoRewindEntry;
}

int32_t clamp_fast_forward_multiplier(int32_t multiplier)
{
    return std::clamp(multiplier, 2, 10);
}

int32_t solar_override_step(int32_t level, bool brighter, bool dimmer)
{
    if (brighter == dimmer) return level;
    // From no override, brighter starts at the lowest level and dimmer at the highest. The limits
    // hold at the ends: 8 becomes 7 + 1 = 8, and 0 becomes 1 - 1 = 0.
    if (brighter) return level == -1 ? 0 : std::min(level, 7) + 1;
    return level == -1 ? 8 : std::max(level, 1) - 1;
}

void host_pump_setup(Session& s)
{
    HostPumpState& p = s.pump;
    p.rewind_interval = rewind_interval_frames(s.options.rewind_interval_frames);
    p.rewind_capacity = rewind_capacity(s.options.rewind_seconds, s.options.rewind_interval_frames);
    p.rewind_history.clear();
    // Makes the first capture due at the current frame, not one interval later.
    p.next_rewind_capture = s.ppu().frame_counter;
    p.deferred_slot = 0;
    p.deferred_rewind = false;
    p.deferred_observe_load = false;
}

void host_pump(Session& s)
{
    if (!s.config().window) return;
    capture_rewind(s);
    HostInputState state;
    poll(s, &state);
    observe_mailbox_serve(s);
    // Counted before the script is served, so an event for pump n runs in the pass that raises the
    // count to n.
    s.pump_count += 1;
    serve_assist_events(s, state);
    const bool turbo = state.turbo != 0 || s.pump.assist_fast;
    gba::GbaIo& io = s.bus().io;
    // During a replay the live keys are kept from the guest, while gyro, hotkeys and state
    // requests still work.
    if (!s.input.replay.active) io.set_host_keys(state.keys);
    apply_gyro(s, state);
    if (s.input.record.active) {
        // A bit cleared in either source is cleared in the recorded value: 0x3FE and 0x3FD give
        // 0x3FC. This is done after the live keys are set, so the record holds this pass's keys.
        input_record_keys(s.input.record, s.ppu().frame_counter,
                          static_cast<uint16_t>(io.host_keys & io.aux_keys & 0x3FF));
    }
    if (state.quit != 0) {
        s.loop.quit_requested = true;
        // The pump may run inside guest code that never comes back to the
        // loop (a handler that does not return): that code ends too.
        runtime_request_end();
    }
    if (state.went_background != 0 || state.terminating != 0) serve_lifecycle(s, state);
    serve_solar(s, state);

    s.loop.fast_forward_multiplier = clamp_fast_forward_multiplier(s.window.fast_forward_multiplier());
    const bool assist = assist_tools_available(s);
    s.loop.fast_forward_active = turbo && assist;
    serve_hotkeys(s, state);
    // Drops scripted slot requests as well as pressed ones; rewind is held back by the flag passed
    // to serve_loads.
    if (!assist) {
        state.save_slot = 0;
        state.load_slot = 0;
    }
    // Saving comes before loading, so when both are asked in one pass the save holds the state
    // from before the load.
    if (state.save_slot != 0) save_slot(s, state.save_slot);
    serve_loads(s, state, assist);
}

void window_pump_hook(Session& s)
{
    if (s.host_window == nullptr || !s.host_window->is_open()) return;
    // SDL allows event pumping only on the thread that set up video, so this hook must run there.
    SDL_PumpEvents();
    // The window was closed: guest code that never comes back to the loop
    // (a handler that does not return) ends too. The event stays queued for
    // the loop's own pump.
    if (SDL_HasEvent(SDL_QUIT)) runtime_request_end();
}

}  // namespace ostrel
