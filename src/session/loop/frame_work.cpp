#include "session/loop/frame_work.h"

#include <cstring>

#include "hardware/apu/pcm_mixer.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "host/host_window.h"
#include "session/loop/audio_resampler.h"
#include "session/loop/frame_pacer.h"

namespace ostrel {

namespace {

uint64_t stamp(const FrameWorkContext& ctx)
{
    return ctx.phase.on() ? frame_phase_now_ns() : 0;
}

// Moves this frame's samples to the window; dropped while fast-forwarding.
void move_sound(FrameWorkContext& ctx)
{
    static_assert(kAudioResampleMax >= kFrameSampleMax, "the resampler works in place on the frame's samples");
    int16_t samples[kAudioResampleMax];
    const size_t n = ctx.bus.apu.pop_samples(samples, kFrameSampleMax);
    if (n == 0 || ctx.fast_forward_active) return;
    gba::host_mixer_mix(samples, n);
    const size_t m = audio_speed_resample(samples, n);
    ctx.window.push_audio(samples, m);
}

// Presented count, the window-mode frame limit and pacing of a frame.
void finish_presented(FrameWorkContext& ctx, bool had_picture)
{
    if (!had_picture) return;
    ctx.frames_presented += 1;
    if (ctx.config.frames >= 0 && ctx.frames_presented >= ctx.config.frames) ctx.quit_requested = true;
    if (ctx.pacer.has_value()) ctx.pacer->wait();
}

}  // namespace

bool frame_picture(FrameWorkContext& ctx, uint64_t frame)
{
    if (ctx.fast_forward_active && ctx.fast_forward_multiplier > 0 &&
        frame % static_cast<uint64_t>(ctx.fast_forward_multiplier) != 0) {
        return false;
    }
    const bool view_changed = ctx.resize_view_update ? ctx.resize_view_update() : false;
    gba::GbaPpu& ppu = ctx.ppu;
    const size_t bytes = ppu.frame_bytes();
    if (ctx.frame_buffer.size() != bytes) ctx.frame_buffer.assign(bytes, 0);
    if (view_changed || !ppu.frame_ready) {
        gba::GbaBus& bus = ctx.bus;
        ppu.render_frame(ctx.frame_buffer.data(), bus.io.read16(0), bus.io.regs, bus.vram(), bus.oam(), bus.palette());
    } else {
        std::memcpy(ctx.frame_buffer.data(), ppu.front_buffer.data(), bytes);
    }
    return true;
}

void loop_frame_work(FrameWorkContext& ctx)
{
    const uint64_t frame = ctx.ppu.frame_counter;
    uint64_t t[6] = {};
    t[0] = stamp(ctx);
    const bool picture = frame_picture(ctx, frame);
    t[1] = stamp(ctx);
    if (picture) ctx.window.present(ctx.frame_buffer.data());
    if (frame_dump_periodic(ctx.dump, frame, ctx.frame_buffer.data(), ctx.ppu.frame_width(), ctx.ppu.frame_height())) {
        ctx.quit_requested = true;
    }
    t[2] = stamp(ctx);
    move_sound(ctx);
    t[3] = stamp(ctx);
    if (ctx.host_pump) ctx.host_pump();
    t[4] = stamp(ctx);
    ctx.last_presented_frame = frame;
    finish_presented(ctx, picture);
    if (ctx.phase.on()) {
        t[5] = frame_phase_now_ns();
        frame_phase_record(ctx.phase, frame, t[0], t[1], t[2], t[3], t[4], t[5]);
    }
}

bool windowed_present_hook(FrameWorkContext& ctx)
{
    const uint64_t frame = ctx.ppu.frame_counter;
    if (frame == ctx.last_presented_frame) return ctx.quit_requested;
    uint64_t t[6] = {};
    t[0] = stamp(ctx);
    const bool picture = frame_picture(ctx, frame);
    t[1] = stamp(ctx);
    if (picture) ctx.window.present(ctx.frame_buffer.data());
    t[2] = stamp(ctx);
    move_sound(ctx);
    t[3] = stamp(ctx);
    if (ctx.host_pump) ctx.host_pump();
    if (ctx.replay_apply) ctx.replay_apply();
    t[4] = stamp(ctx);
    ctx.last_presented_frame = frame;
    finish_presented(ctx, picture);
    if (ctx.phase.on()) {
        t[5] = frame_phase_now_ns();
        frame_phase_record(ctx.phase, frame, t[0], t[1], t[2], t[3], t[4], t[5]);
    }
    return ctx.quit_requested;
}

bool headless_present_hook(const HeadlessPresentClosure& closure)
{
    if (closure.config.frames < 0) return false;
    return closure.ppu.frame_counter - closure.start_frame >= static_cast<uint64_t>(closure.config.frames);
}

}  // namespace ostrel
