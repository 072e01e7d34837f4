// Helpers for tests that open a real HostWindow: frame patterns and reading
// the renderer's pixels back.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_impl.h"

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

}  // namespace ostrel_test
