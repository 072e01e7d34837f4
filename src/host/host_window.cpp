/*
 * Implements HostWindow for a build without a window system. open() reports that and fails, so
 * impl_ stays null and is_open() stays false; setters do nothing, and getters return fixed
 * defaults. A caller that polls anyway is told to quit. The same members are defined in
 * host_window_impl.cpp, host_present.cpp and host_window_audio.cpp, so a program can link either
 * this file or those.
 */
#include "host/host_window.h"

#include <atomic>
#include <cstdio>

#include "host/host_window_impl.h"

namespace ostrel {

HostWindow::HostWindow() = default;

HostWindow::~HostWindow()
{
    close();
}

bool HostWindow::available()
{
    return false;
}

bool HostWindow::open(int32_t, int32_t, int32_t, const char*, const char*, bool, bool, bool, bool)
{
    std::fprintf(stderr, "host_window: no window backend in this build\n");
    return false;
}

// Destroying Impl needs its full definition, which is why host_window_impl.h is included even
// though no Impl is created here.
void HostWindow::close()
{
    impl_.reset();
    open_ = false;
}

bool HostWindow::resize_frame(int32_t, int32_t)
{
    return false;
}
bool HostWindow::drawable_size(int32_t*, int32_t*) const
{
    return false;
}
void HostWindow::set_margins(int32_t, int32_t, int32_t, int32_t) {}
void HostWindow::set_overlay_callback(PresentOverlayFn) {}
void HostWindow::set_top_aligned_view(bool) {}
float HostWindow::px_per_mm() const
{
    return kDefaultPxPerMm;
}
void HostWindow::set_fullscreen(int32_t) {}
int32_t HostWindow::fullscreen_mode() const
{
    return 0;
}
void HostWindow::step_scale(int32_t) {}
int32_t HostWindow::scale() const
{
    return 1;
}
void HostWindow::set_linear_filter(bool) {}
bool HostWindow::linear_filter() const
{
    return false;
}
void HostWindow::set_resizable(bool) {}
void HostWindow::set_title(const char*) {}
bool HostWindow::wait_while_backgrounded()
{
    return false;
}

void HostWindow::present(const uint8_t*) {}
void HostWindow::set_title_fps(bool) {}
bool HostWindow::title_fps() const
{
    return false;
}

void HostWindow::load_keymap(const char*, uint8_t, uint8_t) {}
void HostWindow::poll_input(HostInputState* out)
{
    if (out == nullptr) return;
    *out = HostInputState{};
    // With no window there is no close button or key to end a loop, so each poll asks for the end
    // itself.
    out->quit = 1;
}
bool HostWindow::assist_tools_enabled() const
{
    return true;
}
int32_t HostWindow::fast_forward_multiplier() const
{
    return kDefaultFastForward;
}
void HostWindow::rumble(int32_t, float) {}

void HostWindow::push_audio(const int16_t*, size_t) {}
void HostWindow::set_audio_playing(bool) {}
bool HostWindow::audio_playing() const
{
    return false;
}
void HostWindow::set_volume(int32_t) {}
int32_t HostWindow::volume() const
{
    return kDefaultVolume;
}

void HostWindow::set_touch_policy(bool, uint32_t, int32_t, bool) {}
void HostWindow::load_touch_config(const char*) {}
bool HostWindow::touch_pad_visible() const
{
    return false;
}
void HostWindow::set_touch_pad_visible(bool) {}
void HostWindow::save_touch_config() {}

namespace {
std::atomic<bool> g_poll_flag{false};
}

void host_window_rumble(int32_t, float) {}

bool host_window_flag_exchange()
{
    // The old value is read and true is stored in one atomic step, so two callers cannot both see
    // the same false.
    return g_poll_flag.exchange(true);
}

HotkeyBinding parse_hotkey(const char*)
{
    return {};
}

}  // namespace ostrel
