#include "shell/run_options_fill.h"

#include "shell/release_data.h"

namespace korvs {

void fill_run_options(ostrel::RunOptions& o)
{
    o.netplay_host.reset();
    o.title = kGameTitle;
    o.rom_sha1 = patched_rom_sha1;
    o.rom_crc32 = 0;
    // The session checks the BIOS against the release's digest too, as the
    // launcher did (or, for one given with --bios, the launcher did not).
    o.bios_sha1 = bios_sha1;
    o.view_width_max = 426;
    o.resize_width_max = 426;
    o.resize_height_max = 160;
    o.resize_capable = 1;
    o.view_density_default = 0;
    o.density_pixel_mm = 0.3f;
    o.view_preferences = nullptr;
    o.resume_suspend = 0;
    o.window_option = 0;
    o.window_adaptive = 0;
    o.title_fps = 0;
    o.assist_tools_gate = 0;
    o.assist_tools_default = 1;
    o.fast_forward_default = 4;
    o.rewind_seconds = 0;
    o.rewind_interval_frames = 15;
    o.touch_mapper = nullptr;
    o.touch_claims = 0;
    o.touch_pad_default = -1;
    o.game_command = nullptr;
    o.game_diagnostics = nullptr;
    o.has_solar_sensor = 0;
    o.solar_level = nullptr;
    o.gyro_calibration = 1.0f;
    o.log_gyro = 0;
}

}  // namespace korvs
