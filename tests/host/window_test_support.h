// Helpers for tests that open a real HostWindow: frame patterns, reading the
// renderer's pixels back, a stand-in layout, and xdotool for the X11 tests.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "host/touch_input.h"
#include "support/subprocess.h"

namespace ostrel_test {

using Rgb = std::array<uint8_t, 3>;

// Every pixel distinct in R (x), G (y) and B (a mix of both).
inline std::vector<uint8_t> coordinate_frame(int w, int h)
{
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x * 7 + y * 13);
        }
    return f;
}

inline Rgb frame_pixel(const std::vector<uint8_t>& f, int w, int x, int y)
{
    const uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 3];
    return {p[0], p[1], p[2]};
}

// The drawable's pixels as RGB24, row-major.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const
    {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

inline Picture read_back(ostrel::HostWindow& window)
{
    Picture pic;
    ostrel::HostWindow::Impl* s = window.impl();
    if (s == nullptr) return pic;
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(s->renderer, &lw, &lh);
    SDL_Rect viewport{};
    SDL_RenderGetViewport(s->renderer, &viewport);
    SDL_RenderSetLogicalSize(s->renderer, 0, 0);
    SDL_RenderSetViewport(s->renderer, nullptr);
    SDL_GetRendererOutputSize(s->renderer, &pic.w, &pic.h);
    pic.rgb.resize(static_cast<size_t>(pic.w) * pic.h * 3);
    EXPECT_EQ(SDL_RenderReadPixels(s->renderer, nullptr, SDL_PIXELFORMAT_RGB24, pic.rgb.data(), pic.w * 3), 0)
        << SDL_GetError();
    SDL_RenderSetLogicalSize(s->renderer, lw, lh);
    SDL_RenderSetViewport(s->renderer, &viewport);
    return pic;
}

inline constexpr Rgb kBackdrop = {7, 11, 20};

// Stands in for a present's layout: the window's stored drawable size and
// view rectangle, and the same geometry handed to the touch model.
inline void set_layout(ostrel::HostWindow& window, int32_t drawable_w, int32_t drawable_h, int32_t x, int32_t y,
                       int32_t w, int32_t h)
{
    ostrel::HostWindow::Impl& im = *window.impl();
    im.drawable_w = drawable_w;
    im.drawable_h = drawable_h;
    im.view_x = x;
    im.view_y = y;
    im.view_w = w;
    im.view_h = h;
    ostrel::TouchViewGeometry g;
    g.drawable_w = drawable_w;
    g.drawable_h = drawable_h;
    g.layout_x = x;
    g.layout_y = y;
    g.layout_w = w;
    g.layout_h = h;
    g.view_w = im.frame_w;
    g.view_h = im.frame_h;
    g.px_per_mm = im.px_per_mm;
    ostrel::TouchInput::instance()->set_view_geometry(g);
}

// The program `name` on PATH; empty when there is none.
inline std::string find_in_path(const char* name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// Runs xdotool with `args` (its output into files under `scratch`); true when
// it exited 0. The window's events are pumped meanwhile, not polled, so they
// stay queued for the test's own polls.
inline bool run_xdotool(const std::string& xdotool, const std::vector<std::string>& args, const std::string& scratch)
{
    ostrel_test::ProcessSpec spec;
    spec.args.push_back(xdotool);
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = ostrel_test::environment_without("OSTREL_");
    spec.out_path = scratch + "/xdo.out";
    spec.err_path = scratch + "/xdo.err";
    spec.timeout = std::chrono::seconds(30);
    const pid_t pid = ostrel_test::start_process(spec);
    if (pid < 0) return false;
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 6000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
        SDL_PumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "xdotool did not finish";
        return false;
    }
    const bool ok = done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) ADD_FAILURE() << "xdotool failed: " << ostrel_test::read_whole_file(spec.err_path);
    return ok;
}

}  // namespace ostrel_test
