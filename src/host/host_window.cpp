#include "host/host_window.h"

#include <cstdio>

namespace ostrel {

HostWindow::~HostWindow()
{
    close();
}

bool HostWindow::available()
{
    return false;
}

bool HostWindow::open(int, uint32_t, uint32_t, const char*, const char*, bool, bool, bool, bool)
{
    std::fprintf(stderr, "host_window: no window backend in this build\n");
    return false;
}

void HostWindow::close() {}
void HostWindow::load_keymap(const std::string&, uint8_t, uint8_t) {}
void HostWindow::set_touch_policy(bool, uint32_t, int32_t, bool) {}
void HostWindow::load_touch_config(const std::string&) {}
void HostWindow::set_overlay_callback(PresentOverlayFn) {}
void HostWindow::set_margins(uint32_t, uint32_t, uint32_t, uint32_t) {}

bool HostWindow::resize_frame(int, int)
{
    return false;
}

bool HostWindow::drawable_size(uint32_t*, int*) const
{
    return false;
}

float HostWindow::px_per_mm() const
{
    return kDefaultPxPerMm;
}
void HostWindow::set_top_aligned_view(bool) {}
void HostWindow::present(const uint8_t*) {}
void HostWindow::push_audio(const int16_t*, size_t) {}
int HostWindow::fast_forward_multiplier() const
{
    return kDefaultFastForward;
}
bool HostWindow::assist_tools_enabled() const
{
    return true;
}
bool HostWindow::touch_pad_visible() const
{
    return false;
}
int HostWindow::fullscreen_mode() const
{
    return 0;
}
void HostWindow::set_fullscreen(int) {}
void HostWindow::step_scale(int) {}
int HostWindow::volume() const
{
    return kDefaultVolume;
}
void HostWindow::set_volume(int) {}
bool HostWindow::title_fps() const
{
    return false;
}
void HostWindow::set_title_fps(bool) {}

// Not open: nothing to wait for, the application counts as in the foreground.
bool HostWindow::wait_while_backgrounded()
{
    return true;
}

void HostWindow::poll_input(HostInputState* out)
{
    if (out == nullptr) return;
    *out = HostInputState{};
    out->quit = 1;
    out->keys = 0x3FF;
}

}  // namespace ostrel
