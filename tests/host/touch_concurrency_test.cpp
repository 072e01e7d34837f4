// One thread feeds the touch model as the host window does while another
// advances and reads it as the vblank hook and the debug server do. Run under
// ThreadSanitizer this shows the model's locking; in any build it shows that
// nothing is lost or counted twice.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/touch_input.h"

namespace {

using namespace ostrel;

TEST(TouchConcurrency, FeederAndReaderShareTheModel)
{
    // Fewer events than the frame list holds, so the reader may fall behind
    // without anything being trimmed.
    constexpr int kTaps = 1500;
    constexpr int kBacks = 300;
    auto model = std::make_unique<TouchInput>();
    TouchInput& m = *model;
    std::atomic<bool> feeding{true};

    std::thread feeder([&] {
        TouchViewGeometry g;
        for (int i = 0; i < kTaps; ++i) {
            const uint32_t t = static_cast<uint32_t>(i) * 100;
            g.layout_x = i % 7;  // keep the mapping changing under the reader
            m.set_view_geometry(g);
            TouchEvent e;
            e.pointer = i % 3;
            e.t_ms = t;
            e.dx = 100;
            e.dy = 100;
            e.in_view = m.window_to_view(e.dx, e.dy, &e.vx, &e.vy) ? 1 : 0;
            m.push_pointer_event(e);
            m.tick(t + 10);
            e.phase = kTouchUp;
            e.t_ms = t + 20;
            m.push_pointer_event(e);
            if (i % 5 == 0) {
                TouchGesture back;
                back.kind = kGestureBack;
                m.push_gesture(back);
            }
        }
        feeding = false;
    });

    uint64_t events = 0;
    uint64_t taps = 0;
    uint64_t backs = 0;
    uint64_t routed = 0;
    uint64_t frame = 1;
    bool last_seq_ok = true;
    uint64_t last_seq = 0;
    auto consume = [&](const TouchFrameState& s) {
        events += s.events.size();
        for (const TouchEvent& e : s.events) {
            last_seq_ok = last_seq_ok && e.seq == last_seq + 1;
            last_seq = e.seq;
        }
        for (const TouchGesture& g : s.gestures) {
            taps += g.kind == kGestureTap ? 1 : 0;
            backs += g.kind == kGestureBack ? 1 : 0;
        }
    };
    // The reader's clock stays at 0, behind every event the feeder stamps:
    // a clock that raced ahead of the feeder's would turn a held tap into a
    // long press.
    while (feeding) {
        consume(m.update_frame(frame, 0));
        KeySynthSample k;
        k.frame = frame;
        m.record_key_synth(k);
        routed += m.take_game_gestures().size();
        if (frame % 16 == 0) {
            EXPECT_EQ(m.status_json().rfind("{\"ok\":true,", 0), 0u);
            EXPECT_EQ(m.events_json(0, 32).rfind("{\"ok\":true,", 0), 0u);
            m.gestures_json(0, 32);
            m.key_synth_json(frame - 4, 8);
            m.view_geometry();
        }
        if (frame % 256 == 0) {
            std::string diag;
            m.diagnostics_json(&diag);
            EXPECT_EQ(diag.back(), '}');
        }
        ++frame;
    }
    feeder.join();
    consume(m.update_frame(frame, 0));
    routed += m.take_game_gestures().size();

    EXPECT_EQ(events, 2u * kTaps);
    EXPECT_TRUE(last_seq_ok) << "events came out of order or twice";
    EXPECT_EQ(taps, static_cast<uint64_t>(kTaps));
    EXPECT_EQ(backs, static_cast<uint64_t>(kBacks));
    // Claims 0: backs go to the host list, which keeps only its newest 64
    // when the reader falls behind.
    EXPECT_LE(routed, static_cast<uint64_t>(kBacks));
    EXPECT_GE(routed, TouchInput::kHostGestureMax);
    const std::string status = m.status_json();
    EXPECT_NE(status.find("\"active_pointers\":0,"), std::string::npos);
    EXPECT_NE(status.find("\"events\":" + std::to_string(2 * kTaps) + ","), std::string::npos);
    EXPECT_NE(status.find("\"synth_frames\":" + std::to_string(frame - 1) + ","), std::string::npos);
}

}  // namespace
