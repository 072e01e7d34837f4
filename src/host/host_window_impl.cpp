/*
 * Opens, resizes and closes the SDL window and keeps the settings that the drawing code in
 * host_present.cpp reads. open() builds the state in a local Impl, going from video through
 * window, renderer and frame texture to devices, audio and colours, and publishes it in impl_ at
 * the end. Several setters only write a field that the next present picks up, while others also
 * act on the SDL window or texture at once. close() takes the state down again and also runs from
 * the destructor. Environment variables can override density, insets, colour mode and the reported
 * drawable size.
 */
#include "host/host_window_impl.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_audio.h"
#include "host/host_keymap.h"
#include "host/host_window.h"
#include "host/present_layout.h"
#include "host/touch_input.h"
#include "platform/env_switch.h"

namespace ostrel {

namespace {

constexpr int32_t kMaxScale = 8;
constexpr float kFallbackDpi = 96.0f;
// A DPI below this is not believed, whether it comes from the display or from the environment.
constexpr float kMinDpi = 40.0f;

void log_display_mode(SDL_Window* window, const char* word)
{
    const int index = SDL_GetWindowDisplayIndex(window);
    if (index < 0) return;
    SDL_DisplayMode mode;
    if (SDL_GetCurrentDisplayMode(index, &mode) != 0) return;
    host_say("host_window: %s display=%d mode=%dx%d@%dHz\n", word, index, mode.w, mode.h, mode.refresh_rate);
}

// Sharp wins over linear: the enlargement into the sharp scaler's target must keep hard edges, and
// the smoothing comes only when that target is copied to the view.
SDL_ScaleMode frame_scale_mode(const HostWindow::Impl& s)
{
    return (s.linear && !s.sharp) ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
}

// The effective DPI: the display's diagonal DPI, 96 when unknown or
// implausible, replaced by OSTREL_TOUCH_DPI when that is at least 40.
void set_density(HostWindow::Impl& s)
{
    float dpi = kFallbackDpi;
    const int index = SDL_GetWindowDisplayIndex(s.window);
    float ddpi = 0.0f;
    if (index >= 0 && SDL_GetDisplayDPI(index, &ddpi, nullptr, nullptr) == 0 && ddpi >= kMinDpi) dpi = ddpi;
    // Dividing by 25.4 mm per inch turns 96 DPI into about 3.78 pixels per mm. display_px_per_mm
    // keeps the display's value even when the override below replaces px_per_mm.
    s.display_px_per_mm = dpi / 25.4f;
    s.px_per_mm = s.display_px_per_mm;
    if (auto text = env_string("OSTREL_TOUCH_DPI")) {
        // Text that is not a number parses as 0 and so fails the minimum test, leaving the
        // display's density in force.
        const double value = std::strtod(text->c_str(), nullptr);
        if (value >= kMinDpi) {
            s.px_per_mm = static_cast<float>(value / 25.4);
            s.dpi_override = 1;
        }
    }
}

// Expects four numbers in the order left, top, right, bottom, and ignores the whole setting if
// fewer can be read. Negative values become 0, so "0,-5,0,20" gives a top inset of 0 and a bottom
// inset of 20.
void read_safe_insets(HostWindow::Impl& s)
{
    auto text = env_string("OSTREL_SAFE_INSETS");
    if (!text) return;
    int v[4];
    if (std::sscanf(text->c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) != 4) return;
    s.inset_left = std::max(0, v[0]);
    s.inset_top = std::max(0, v[1]);
    s.inset_right = std::max(0, v[2]);
    s.inset_bottom = std::max(0, v[3]);
    s.insets_from_env = 1;
}

SDL_Renderer* create_renderer(SDL_Window* window)
{
    // At default priority this is only a preference, so a driver named through SDL's environment
    // variable still wins.
    SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "direct3d11", SDL_HINT_DEFAULT);
    // Presentation is unsynchronized unless OSTREL_VSYNC asks otherwise, and OSTREL_NO_VSYNC beats
    // it when both are set.
    const bool vsync = env_flag("OSTREL_VSYNC") && !env_flag("OSTREL_NO_VSYNC");
    SDL_Renderer* renderer = nullptr;
    if (vsync) {
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        if (renderer == nullptr)
            host_say(
                "host_window: synchronized renderer unavailable; falling back to unsynchronized presentation: %s\n",
                SDL_GetError());
    }
    // Each attempt runs only if the one before gave nothing: accelerated with vsync, accelerated
    // without it, then software. Null comes back only when the software renderer fails too.
    if (renderer == nullptr) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    if (renderer == nullptr) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    return renderer;
}

// Starts from the raw mode, lets the caller's screen name set the mode, and lets OSTREL_SCREEN
// have the last word. The conversion buffer is allocated only when the table changes colours,
// since present() uploads the caller's pixels directly otherwise.
void build_colour_model(HostWindow::Impl& s, const char* screen)
{
    gba::LcdColorSettings settings;
    settings.mode = gba::kLcdModeRaw;
    settings.strength = -1.0;
    settings.wide_gamut = 0;
    if (screen != nullptr) gba::lcd_color_mode_from_name(std::string_view(screen), &settings.mode);
    if (auto env = env_string("OSTREL_SCREEN")) gba::lcd_color_mode_from_name(std::string_view(*env), &settings.mode);
    if (!s.color_lut) s.color_lut = std::make_unique<gba::LcdColorLut>();
    gba::lcd_color_lut_build(s.color_lut.get(), settings);
    if (!s.color_lut->identity) s.color_buffer.assign(static_cast<size_t>(s.frame_w) * s.frame_h * 3, 0);
}

// The textures go before the renderer, because SDL frees a renderer's textures along with it and
// their pointers would then be dead; the window goes last. The null checks let open() call this
// with a half-built state, and the cleared pointers make a second call harmless.
void destroy_sdl_objects(HostWindow::Impl& s)
{
    if (s.sharp_target) SDL_DestroyTexture(s.sharp_target);
    if (s.frame_texture) SDL_DestroyTexture(s.frame_texture);
    if (s.renderer) SDL_DestroyRenderer(s.renderer);
    if (s.window) SDL_DestroyWindow(s.window);
    s.sharp_target = nullptr;
    s.sharp_w = s.sharp_h = 0;
    s.frame_texture = nullptr;
    s.renderer = nullptr;
    s.window = nullptr;
}

// Where the user names no video driver, SDL is offered only the drivers
// that can show a window: never its invisible "offscreen", "dummy" and
// "evdev" stand-ins, and not "wayland" while neither WAYLAND_DISPLAY nor
// XDG_RUNTIME_DIR is set (no compositor can be found then, and libwayland
// says so on standard error).
std::string visible_video_drivers()
{
    // A variable set to an empty string counts as unset.
    const bool wayland_possible =
        env_string("WAYLAND_DISPLAY").value_or("") != "" || env_string("XDG_RUNTIME_DIR").value_or("") != "";
    std::string list;
    const int n = SDL_GetNumVideoDrivers();
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetVideoDriver(i);
        if (name == nullptr || std::strcmp(name, "offscreen") == 0 || std::strcmp(name, "dummy") == 0 ||
            std::strcmp(name, "evdev") == 0 || (std::strcmp(name, "wayland") == 0 && !wayland_possible)) {
            continue;
        }
        // Builds the comma-separated form that SDL's driver hint takes, in SDL's own order of
        // preference, for example "x11,wayland".
        if (!list.empty()) list += ',';
        list += name;
    }
    return list;
}

// The drivers `asked` for (all when none) need a display server, and the
// environment names none.
bool no_display_named(const char* asked)
{
    // One named server is enough for false. The answer only decides whether start_video() puts an
    // explanation in front of SDL's message; it does not stop a start.
    if (env_string("DISPLAY").value_or("") != "" || env_string("WAYLAND_DISPLAY").value_or("") != "") return false;
    if (asked == nullptr || asked[0] == '\0') return true;
    std::string list(asked);
    for (char& c : list) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return list.find("x11") != std::string::npos || list.find("wayland") != std::string::npos;
}

// Starts SDL's video subsystem; false with SDL's reason in *why (and, when
// no display server is named, that first).
bool start_video(std::string* why)
{
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    bool up = false;
    // A driver named by the user is taken as it is, even an invisible one; the filtered list is
    // used only when none is named.
    if (asked != nullptr && asked[0] != '\0') {
        up = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    } else {
        const std::string drivers = visible_video_drivers();
        if (drivers.empty()) {
            // Sets SDL's error text by hand, because no SDL call has failed here and the message
            // below is read from SDL_GetError().
            SDL_SetError("no video driver that can show a window");
        } else {
            // Over an empty SDL_VIDEODRIVER too, which would win over a plain hint.
            SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, drivers.c_str(), SDL_HINT_OVERRIDE);
            up = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
            // If the list stayed in the hint, the next start_video() would take it for the user's
            // choice. That happens when available() has probed video before open() starts it.
            SDL_ResetHint(SDL_HINT_VIDEODRIVER);
        }
    }
    if (!up && why != nullptr) {
        *why = SDL_GetError();
        if (no_display_named(asked)) *why = "neither DISPLAY nor WAYLAND_DISPLAY is set (" + *why + ")";
    }
    return up;
}

// OSTREL_FORCE_DRAWABLE, read once per process: {0, 0} when unset or invalid.
std::pair<int32_t, int32_t> forced_drawable()
{
    static const std::pair<int32_t, int32_t> forced = [] {
        auto text = env_string("OSTREL_FORCE_DRAWABLE");
        int w = 0, h = 0;
        // Both numbers must be present and positive: "1280x720" is accepted, while "1280" or
        // "0x720" counts as invalid.
        if (!text || std::sscanf(text->c_str(), "%dx%d", &w, &h) != 2 || w < 1 || h < 1)
            return std::pair<int32_t, int32_t>{0, 0};
        return std::pair<int32_t, int32_t>{w, h};
    }();
    return forced;
}

}  // namespace

void host_say(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fflush(stderr);
}

// Points to the window without owning it. open() sets it as its last step, and close() clears it
// only if it still names the window being closed.
HostWindow* g_host_open_window = nullptr;

HostWindow::HostWindow() = default;

HostWindow::~HostWindow()
{
    close();
}

bool HostWindow::available()
{
    // Video that is already running is left alone. Otherwise it is started for the test and
    // stopped again, so asking has no lasting effect on the subsystem.
    const bool was_up = SDL_WasInit(SDL_INIT_VIDEO) != 0;
    if (!was_up && !start_video(nullptr)) return false;
    if (!was_up) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return true;
}

bool HostWindow::open(int32_t scale, int32_t frame_w, int32_t frame_h, const char* title, const char* screen,
                      bool linear, bool sharp, bool resizable, bool adaptive)
{
    // A second open() succeeds without looking at its arguments; the existing window keeps its
    // size, title and filters.
    if (is_open()) return true;
    if (frame_w < 1) frame_w = kDefaultFrameW;
    if (frame_h < 1) frame_h = kDefaultFrameH;

    std::string why;
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && !start_video(&why)) {
        host_say("host_window: SDL_InitSubSystem(VIDEO) failed: %s\n", why.c_str());
        return false;
    }
    // Audio is optional: a failure is remembered and reported further down, and the window opens
    // without sound. The reason is copied at once because later SDL calls can replace the error
    // text.
    const bool audio_up = SDL_WasInit(SDL_INIT_AUDIO) != 0 || SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!audio_up) why = SDL_GetError();
    constexpr uint32_t kControllerSensor = SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR;
    // SDL_WasInit returns the bits of the mask that are up, so the init is skipped only when both
    // controller and sensor support are running. A failure is logged and does not stop the window.
    if (SDL_WasInit(kControllerSensor) != kControllerSensor) {
        SDL_SetHintWithPriority(SDL_HINT_JOYSTICK_HIDAPI_PS5, "1", SDL_HINT_DEFAULT);
        SDL_SetHintWithPriority(SDL_HINT_JOYSTICK_HIDAPI_PS5_RUMBLE, "1", SDL_HINT_DEFAULT);
        if (SDL_InitSubSystem(kControllerSensor) != 0)
            host_say("host_window: SDL controller/sensor init failed: %s\n", SDL_GetError());
    }

    // Everything is built in this local object, so an early return leaves impl_ null and the
    // window closed. The reference s stays valid after the move at the end, because only the
    // pointer moves.
    auto impl = std::make_unique<Impl>();
    Impl& s = *impl;
    s.title = title != nullptr ? title : "ostrel";
    s.frame_w = frame_w;
    s.frame_h = frame_h;
    s.non_default_frame = (frame_w != kDefaultFrameW || frame_h != kDefaultFrameH) ? 1 : 0;
    s.resizable = resizable ? 1 : 0;
    s.adaptive = adaptive ? 1 : 0;
    // linear and sharp are never both stored as set; when both are asked for, sharp wins.
    s.linear = (linear && !sharp) ? 1 : 0;
    s.sharp = sharp ? 1 : 0;
    s.scale = std::clamp(scale, 1, kMaxScale);

    // The variable overrides the state's default only when it is present, so it can switch touch
    // controls off as well as on. The pad's visibility starts out equal to that result.
    if (env_is_set("OSTREL_TOUCH_CONTROLS")) s.touch_controls = env_flag("OSTREL_TOUCH_CONTROLS") ? 1 : 0;
    s.pad_visible = s.touch_controls;
    read_safe_insets(s);

    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, linear ? "linear" : "nearest");
    uint32_t window_flags = SDL_WINDOW_SHOWN;
    // A frame of another size than the default or an adaptive window can also be dragged to a new
    // size, even if resizable is false. At scale 3 a 240x160 frame opens a 720x480 window.
    if (s.non_default_frame || resizable || adaptive) window_flags |= SDL_WINDOW_RESIZABLE;
    s.window = SDL_CreateWindow(s.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, s.scale * frame_w,
                                s.scale * frame_h, window_flags);
    if (s.window == nullptr) {
        host_say("host_window: SDL_CreateWindow failed: %s\n", SDL_GetError());
        return false;
    }
    set_window_title(s.window, s.title.c_str());  // as UTF-8 beyond ASCII too
    // Needs the window, since the density is that of the display it opened on.
    set_density(s);

    s.renderer = create_renderer(s.window);
    if (s.renderer == nullptr) {
        // The message is printed before the cleanup, whose SDL calls could overwrite the error
        // text.
        host_say("host_window: SDL_CreateRenderer failed: %s\n", SDL_GetError());
        destroy_sdl_objects(s);
        return false;
    }
    SDL_RendererInfo info{};
    const bool have_info = SDL_GetRendererInfo(s.renderer, &info) == 0;
    host_say("host_window: renderer=%s flags=0x%08x vsync=%s%s scaler=%s\n",
             (have_info && info.name) ? info.name : "unknown", have_info ? info.flags : 0u,
             (have_info && (info.flags & SDL_RENDERER_PRESENTVSYNC)) ? "yes" : "no", resizable ? " (adaptive)" : "",
             sharp ? "sharp" : (linear ? "linear" : "nearest"));
    log_display_mode(s.window, "open");

    if (env_flag("OSTREL_PRESENT_CADENCE")) {
        s.cadence_on = 1;
        // The ring gets its full size here, so recording during a present does not allocate. An
        // unset or empty dump path falls back to a file in the working directory.
        s.cadence.assign(kCadenceRing, PresentCadenceRecord{});
        s.perf_frequency = SDL_GetPerformanceFrequency();
        auto path = env_string("OSTREL_PRESENT_CADENCE_DUMP");
        s.cadence_path = (path && !path->empty()) ? *path : "_present_cadence.csv";
    }

    // No logical size, not even for the letterboxed default frame: SDL would
    // map mouse and finger events into it (clamping fingers to the frame), so
    // every event arrives in window coordinates and the view's layout maps it.
    SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);

    s.frame_texture =
        SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, frame_w, frame_h);
    if (s.frame_texture == nullptr) {
        host_say("host_window: SDL_CreateTexture failed: %s\n", SDL_GetError());
        destroy_sdl_objects(s);
        return false;
    }
    SDL_SetTextureScaleMode(s.frame_texture, frame_scale_mode(s));

    // Devices and audio are opened only after the last step that can make open() return false, so
    // the failure paths above have just the SDL objects to destroy.
    keymap_open_devices(&s);
    if (audio_up) {
        host_audio_open(s);
    } else {
        host_audio_report_off(why.c_str());
    }
    build_colour_model(s, screen);

    impl_ = std::move(impl);
    open_ = true;
    g_host_open_window = this;
    return true;
}

void HostWindow::close()
{
    if (impl_) {
        Impl& s = *impl_;
        // The dump comes first, while the ring and its counter still exist. It is written only if
        // at least one present was recorded.
        if (s.cadence_on && s.cadence_count > 0) {
            if (std::FILE* f = std::fopen(s.cadence_path.c_str(), "w")) {
                const uint64_t written = cadence_write_csv(f, s.cadence.data(), s.cadence_count, s.perf_frequency);
                std::fclose(f);
                host_say("[present-cadence] dumped %llu presents -> %s\n", static_cast<unsigned long long>(written),
                         s.cadence_path.c_str());
            } else {
                host_say("[present-cadence] cannot write %s\n", s.cadence_path.c_str());
            }
        }
        // The audio callback holds a pointer to this state, so the output is closed before
        // anything it refers to is released.
        host_audio_close(s);
        keymap_close_devices(&s);
        if (g_host_open_window == this) g_host_open_window = nullptr;
        destroy_sdl_objects(s);
        impl_.reset();
    }
    open_ = false;
}

bool HostWindow::resize_frame(int32_t w, int32_t h)
{
    if (!is_open() || w < 1 || h < 1) return false;
    Impl& s = *impl_;
    if (w == s.frame_w && h == s.frame_h) return true;
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, s.linear ? "linear" : "nearest");
    // The new texture is made before the old one is destroyed. If that fails, the window keeps its
    // old texture and frame size and stays usable.
    SDL_Texture* texture = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (texture == nullptr) {
        host_say("host_window: dynamic SDL_CreateTexture failed: %s\n", SDL_GetError());
        return false;
    }
    SDL_SetTextureScaleMode(texture, s.linear ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    SDL_DestroyTexture(s.frame_texture);
    s.frame_texture = texture;
    // The sharp target is a multiple of the old frame size, so it is dropped here and
    // sharp_target() makes a fitting one at the next draw.
    if (s.sharp_target) SDL_DestroyTexture(s.sharp_target);
    s.sharp_target = nullptr;
    s.sharp_w = s.sharp_h = 0;
    s.frame_w = w;
    s.frame_h = h;
    s.non_default_frame = (w != kDefaultFrameW || h != kDefaultFrameH) ? 1 : 0;
    // The buffer has to follow the frame size, because present() skips the colour conversion when
    // the two disagree.
    if (s.color_lut && !s.color_lut->identity) s.color_buffer.assign(static_cast<size_t>(w) * h * 3, 0);
    return true;
}

// Takes the first usable answer: the forced size, the window size, then the renderer's output
// size. The outputs are written only when true is returned.
bool HostWindow::drawable_size(int32_t* w, int32_t* h) const
{
    if (!is_open() || w == nullptr || h == nullptr) return false;
    const auto forced = forced_drawable();
    if (forced.first > 0) {
        *w = forced.first;
        *h = forced.second;
        return true;
    }
    int ww = 0, wh = 0;
    SDL_GetWindowSize(impl_->window, &ww, &wh);
    if (ww > 0 && wh > 0) {
        *w = ww;
        *h = wh;
        return true;
    }
    int ow = 0, oh = 0;
    if (SDL_GetRendererOutputSize(impl_->renderer, &ow, &oh) == 0 && ow > 0 && oh > 0) {
        *w = ow;
        *h = oh;
        return true;
    }
    return false;
}

// The order is left, right, top, bottom, unlike the insets. The values reach touch input with the
// geometry that present() hands over.
void HostWindow::set_margins(int32_t left, int32_t right, int32_t top, int32_t bottom)
{
    if (!is_open()) return;
    impl_->margin_left = left;
    impl_->margin_right = right;
    impl_->margin_top = top;
    impl_->margin_bottom = bottom;
}

void HostWindow::set_overlay_callback(PresentOverlayFn callback)
{
    // A null callback removes the overlay, since present() tests the pointer before calling it.
    if (is_open()) impl_->overlay = callback;
}

void HostWindow::set_top_aligned_view(bool top)
{
    if (is_open()) impl_->top_aligned = top ? 1 : 0;
}

float HostWindow::px_per_mm() const
{
    return is_open() ? impl_->px_per_mm : kDefaultPxPerMm;
}

// Mode 0 is windowed, 1 borderless at the desktop's resolution and 2 exclusive; other values are
// clamped, so 5 means 2.
void HostWindow::set_fullscreen(int32_t mode)
{
    if (!is_open()) return;
    Impl& s = *impl_;
    mode = std::clamp(mode, 0, 2);
    if (mode == s.fullscreen_mode) return;
    uint32_t flags = 0;
    if (mode == 2)
        flags = SDL_WINDOW_FULLSCREEN;
    else if (mode == 1)
        flags = SDL_WINDOW_FULLSCREEN_DESKTOP;
    // The mode is recorded only after SDL has switched, so a refused change leaves
    // fullscreen_mode() reporting the old one.
    if (SDL_SetWindowFullscreen(s.window, flags) != 0) return;
    s.fullscreen_mode = mode;
    log_display_mode(s.window, mode == 2 ? "fullscreen-exclusive" : (mode == 1 ? "fullscreen-borderless" : "windowed"));
}

int32_t HostWindow::fullscreen_mode() const
{
    return is_open() ? impl_->fullscreen_mode : 0;
}

void HostWindow::step_scale(int32_t delta)
{
    if (!is_open()) return;
    Impl& s = *impl_;
    if (s.fullscreen_mode != 0) return;
    // The sum is formed in 64 bits because scale plus a very large delta could overflow 32 bits
    // before the clamp. At scale 7 a delta of 3 gives 10, which is clamped to 8.
    const int64_t wanted = static_cast<int64_t>(s.scale) + delta;
    const int32_t next = static_cast<int32_t>(std::clamp<int64_t>(wanted, 1, kMaxScale));
    // At either end of the range nothing changes, so the window is not resized or pulled back to
    // the centre.
    if (next == s.scale) return;
    s.scale = next;
    SDL_SetWindowSize(s.window, next * s.frame_w, next * s.frame_h);
    SDL_SetWindowPosition(s.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

int32_t HostWindow::scale() const
{
    return is_open() ? impl_->scale : 1;
}

void HostWindow::set_linear_filter(bool linear)
{
    if (!is_open()) return;
    Impl& s = *impl_;
    s.linear = linear ? 1 : 0;
    // Choosing linear ends sharp mode and frees its target. Switching linear off leaves sharp as
    // it was.
    if (linear) {
        s.sharp = 0;
        if (s.sharp_target) SDL_DestroyTexture(s.sharp_target);
        s.sharp_target = nullptr;
        s.sharp_w = s.sharp_h = 0;
    }
    SDL_SetTextureScaleMode(s.frame_texture, frame_scale_mode(s));
}

bool HostWindow::linear_filter() const
{
    return is_open() && impl_->linear != 0;
}

void HostWindow::set_resizable(bool resizable)
{
    if (!is_open()) return;
    Impl& s = *impl_;
    s.resizable = resizable ? 1 : 0;
    // The window can stay resizable after a call with false, because a non-default frame or an
    // adaptive window also requires it. The stored flag still changes how present() lays out the
    // frame.
    const bool on = s.resizable || s.non_default_frame || s.adaptive;
    SDL_SetWindowResizable(s.window, on ? SDL_TRUE : SDL_FALSE);
}

void HostWindow::set_title(const char* title)
{
    if (!is_open() || title == nullptr) return;
    // The title is kept because update_fps_title() builds its text from it and
    // set_title_fps(false) restores it. While the fps display is on, its next update replaces the
    // plain title set here.
    impl_->title = title;
    set_window_title(impl_->window, impl_->title.c_str());
}

// Blocks the calling thread until the app returns to the foreground, which gives true, or is told
// to end, which gives false. Audio is suspended first, then touches and pad pointers are cleared
// so that no press stays held across the pause.
bool HostWindow::wait_while_backgrounded()
{
    if (!is_open()) return false;
    Impl& s = *impl_;
    host_say("host_window: background \xE2\x80\x94 emulation suspended\n");
    host_audio_background(s);
    TouchInput::instance()->cancel_all(touch_now_ms());
    for (PadPointer& p : s.pointers) p = PadPointer{};
    SDL_Event event;
    for (;;) {
        // SDL_WaitEvent returns 0 on an error, which is treated like termination so that the loop
        // cannot spin.
        if (SDL_WaitEvent(&event) == 0) break;
        if (event.type == SDL_APP_DIDENTERFOREGROUND) {
            s.backgrounded = 0;
            host_audio_foreground(s);
            host_say("host_window: %s\n", "foreground \xE2\x80\x94 emulation resumed");
            return true;
        }
        // The quit event is consumed here and a later poll will not see it, so the caller has to
        // act on the false result. Other event types are dropped while suspended.
        if (event.type == SDL_QUIT || event.type == SDL_APP_TERMINATING) break;
    }
    s.backgrounded = 0;
    host_say("host_window: %s\n", "terminated while suspended");
    return false;
}

void HostWindow::set_volume(int32_t percent)
{
    if (is_open()) impl_->volume = std::clamp(percent, 0, 100);
}

int32_t HostWindow::volume() const
{
    return is_open() ? impl_->volume : kDefaultVolume;
}

}  // namespace ostrel
