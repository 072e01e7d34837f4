/*
 * Does the host's share of one guest frame: fill and present the picture, move the sound, serve
 * the host pump, then count and pace. loop_frame_work does this for the session loop,
 * windowed_present_hook from inside the running guest, and last_presented_frame keeps the hook
 * from handling a frame twice. The hook's true result asks the guest to stop, for a quit or for a
 * load that must wait. host_pump_apply_deferred then carries out the waiting loads.
 */
#include "session/loop/frame_work.h"

#include <algorithm>
#include <cstring>

#include "hardware/apu/pcm_mixer.h"
#include "hardware/machine.h"
#include "host/host_window.h"
#include "runtime/flow/yield.h"
#include "session/files/frame_dump.h"
#include "session/files/input_replay.h"
#include "session/files/session_traces.h"
#include "session/loop/audio_resampler.h"
#include "session/loop/frame_hooks.h"
#include "session/loop/host_pump.h"
#include "session/loop/observe_mailbox.h"
#include "session/loop/resize_view.h"
#include "session/record/frame_pacer.h"
#include "session/record/session.h"

namespace ostrel {

namespace {

// The clock is read only when timing is on; otherwise the stamps stay 0 and are never recorded.
uint64_t stamp(const Session& s)
{
    return s.phase.on() ? frame_phase_now_ns() : 0;
}

// Moves this frame's samples to the window at the host rate, whatever rate
// the sound unit mixes at; dropped while fast-forwarding.
void move_sound(Session& s)
{
    static_assert(kAudioResampleMax >= kFrameSampleMax, "the resampler works in place on the frame's samples");
    gba::GbaApu& apu = s.bus().apu;
    const uint32_t rate = apu.sample_rate();
    int16_t block[kFrameSampleMax];
    int16_t samples[kAudioResampleMax];
    size_t n = 0;
    // inputs_for turns the output limit into a budget of input samples, so one call does not drain
    // more than a frame buffer's worth. An empty queue ends the loop early.
    for (size_t left = AudioRateConverter::inputs_for(kFrameSampleMax, rate); left > 0;) {
        const size_t got = apu.pop_samples(block, std::min(left, kFrameSampleMax));
        if (got == 0) break;
        left -= got;
        n += s.audio_rate.convert(block, got, rate, samples + n);
    }
    // Tested after the loop, so fast-forwarding still empties the sound queue and no old sound is
    // left to play when normal speed returns.
    if (n == 0 || s.loop.fast_forward_active) return;
    // Mixed before the speed change, so the mixer's voices are stretched along with the guest's
    // sound, and the dump gets the same samples as the window.
    gba::host_mixer_mix(samples, n);
    const size_t m = audio_speed_resample(samples, n);
    sound_dump_write(s.sound_dump, samples, m);
    s.window.push_audio(samples, m);
}

// Presented count, the window-mode frame limit and pacing of a frame.
void finish_presented(Session& s, bool had_picture)
{
    // Skipped frames neither count nor wait, which is what lets fast-forward outrun the pacer. The
    // limit therefore counts pictures: at multiplier 4, ten of them take about 40 guest frames.
    if (!had_picture) return;
    s.counters.frames_presented += 1;
    const SessionConfig& c = s.config();
    if (c.frames >= 0 && s.counters.frames_presented >= c.frames) s.loop.quit_requested = true;
    if (s.pacer.has_value()) s.pacer->wait();
}

}  // namespace

bool frame_picture(Session& s, uint64_t frame, bool view_changed)
{
    const LoopState& st = s.loop;
    // With multiplier 4, frames 8 and 12 are shown and 9 to 11 are skipped. A multiplier of 0 or
    // less skips nothing and never reaches the modulo.
    if (st.fast_forward_active && st.fast_forward_multiplier > 0 &&
        frame % static_cast<uint64_t>(st.fast_forward_multiplier) != 0) {
        return false;
    }
    // Comes before the size is read, because a new view changes frame_bytes and the buffer must
    // match it.
    if (resize_view_update(s)) view_changed = true;
    gba::GbaPpu& ppu = s.ppu();
    const size_t bytes = ppu.frame_bytes();
    if (s.frame_buffer.size() != bytes) s.frame_buffer.assign(bytes, 0);
    // The front buffer is of use only when it holds a finished frame of the current view;
    // otherwise the picture is drawn afresh from the present registers and video memory.
    if (view_changed || !ppu.frame_ready) {
        gba::GbaBus& bus = s.bus();
        ppu.render_frame(s.frame_buffer.data(), bus.io.read16(0), bus.io.regs, bus.vram(), bus.oam(), bus.palette());
    } else {
        std::memcpy(s.frame_buffer.data(), ppu.front_buffer.data(), bytes);
    }
    return true;
}

void loop_frame_work(Session& s)
{
    const gba::GbaPpu& ppu = s.ppu();
    const uint64_t frame = ppu.frame_counter;
    uint64_t t[6] = {};
    t[0] = stamp(s);
    const bool picture = frame_picture(s, frame);
    t[1] = stamp(s);
    if (picture) s.window.present(s.frame_buffer.data());
    if (frame_dump_periodic(s.dump, frame, s.frame_buffer.data(), ppu.frame_width(), ppu.frame_height())) {
        s.loop.quit_requested = true;
    }
    t[2] = stamp(s);
    move_sound(s);
    t[3] = stamp(s);
    host_pump(s);
    t[4] = stamp(s);
    // Uses the number read at the top, so the record names the frame that was shown even if
    // host_pump has moved the counter.
    s.counters.last_presented_frame = frame;
    finish_presented(s, picture);
    if (s.phase.on()) {
        t[5] = frame_phase_now_ns();
        frame_phase_record(s.phase, frame, t[0], t[1], t[2], t[3], t[4], t[5]);
    }
}

bool windowed_present_hook(Session& s)
{
    const uint64_t frame = s.ppu().frame_counter;
    // A repeated call for the same frame does no work but still passes on a pending stop.
    if (frame == s.counters.last_presented_frame) return s.loop.quit_requested || s.pump.load_deferred();
    uint64_t t[6] = {};
    t[0] = stamp(s);
    const bool picture = frame_picture(s, frame);
    t[1] = stamp(s);
    if (picture) s.window.present(s.frame_buffer.data());
    t[2] = stamp(s);
    move_sound(s);
    t[3] = stamp(s);
    // Marks that guest code is still on the call stack while the pump runs, where replacing the
    // machine's state has to be put off.
    s.pump.in_present_hook = true;
    host_pump(s);
    s.pump.in_present_hook = false;
    // Follows the pump, so that the replay's keys are written after any host input the pump took.
    if (s.input.replay.active) input_replay_apply(s.input.replay, s.ppu(), s.bus().io);
    t[4] = stamp(s);
    s.counters.last_presented_frame = frame;
    finish_presented(s, picture);
    if (s.phase.on()) {
        t[5] = frame_phase_now_ns();
        frame_phase_record(s.phase, frame, t[0], t[1], t[2], t[3], t[4], t[5]);
    }
    return s.loop.quit_requested || s.pump.load_deferred();
}

void install_windowed_present_hook(Session& s)
{
    runtime_set_present_hook([&s] { return windowed_present_hook(s); });
}

bool headless_present_hook(const Session& s)
{
    const SessionConfig& c = s.config();
    if (c.frames < 0) return false;
    // Counts from the session's first frame: start 1000 with 60 frames asks for the stop at 1060.
    // A limit of 0 stops at once, a negative one never.
    return s.ppu().frame_counter - s.loop.start_frame >= static_cast<uint64_t>(c.frames);
}

void headless_frame_start_hook(Session& s)
{
    // The game's hook runs before the stop test, so it also sees the frame on which the session
    // stops.
    if (s.options.frame_hook != nullptr) call_game_frame_hook(s);
    if (headless_present_hook(s)) runtime_request_frame_stop();
}

bool host_pump_apply_deferred(Session& s)
{
    HostPumpState& p = s.pump;
    if (!p.load_deferred()) return false;
    const int32_t slot = p.deferred_slot;
    const bool rewind_asked = p.deferred_rewind;
    const bool observe_load = p.deferred_observe_load;
    // The requests are copied and cleared before they are served, so a request made during a load
    // is not wiped out afterwards. Slot 0 stands for no slot request.
    p.deferred_slot = 0;
    p.deferred_rewind = false;
    p.deferred_observe_load = false;
    if (slot != 0) host_pump_load_slot(s, slot);
    if (rewind_asked) host_pump_rewind(s);
    if (observe_load) observe_mailbox_serve(s);
    install_windowed_present_hook(s);
    return true;
}

}  // namespace ostrel
