// Touch pad stand-in: the policy and the configuration folder are stored,
// the pad holds no keys and is never drawn.
#include <string>

#include "host/host_window_impl.h"
#include "host/touch_pad.h"

namespace ostrel {

uint16_t touch_pad_pressed_keys(const HostWindow::Impl*)
{
    return 0;
}

void HostWindow::set_touch_policy(bool game_claims_touch, uint32_t claims, int32_t, bool emulation)
{
    if (!is_open()) return;
    impl_->game_claims_touch = game_claims_touch ? 1 : 0;
    impl_->claims = claims;
    impl_->touch_emulation = emulation ? 1 : 0;
}

void HostWindow::load_touch_config(const char* config_dir)
{
    if (!is_open()) return;
    impl_->config_dir = config_dir ? config_dir : "";
}

bool HostWindow::touch_pad_visible() const
{
    return is_open() && impl_->pad_visible != 0;
}

void HostWindow::set_touch_pad_visible(bool visible)
{
    if (!is_open()) return;
    impl_->pad_visible = (visible && impl_->touch_controls) ? 1 : 0;
}

void HostWindow::save_touch_config() {}

}  // namespace ostrel
