/*
 * The game frame is placed in the drawable by one of three fits, chosen from the window mode and
 * the frame size, and centred. Sizes below 1 give an all-zero layout before any fit divides by
 * them. Top alignment then adjusts the result, and the sharp scaler's factor is computed
 * separately from the finished view.
 */
#include "host/present_layout.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

// Common factors of two are counted in shift and restored at the end; the loop then subtracts odd
// numbers, so each difference is even and shrinks. For 240 and 160 the shift is 4, the odd parts
// reduce to 5, and the result is 80.
uint32_t binary_gcd(uint32_t a, uint32_t b)
{
    if (a == 0) return b;
    if (b == 0) return a;
    int shift = 0;
    while (((a | b) & 1u) == 0) {
        a >>= 1;
        b >>= 1;
        ++shift;
    }
    while ((a & 1u) == 0) a >>= 1;
    do {
        while ((b & 1u) == 0) b >>= 1;
        if (a > b) std::swap(a, b);
        b -= a;
    } while (b != 0);
    return a << shift;
}

namespace {

int32_t exact_scale(int32_t w, int32_t h, int32_t fw, int32_t fh)
{
    if (w % fw != 0 || h % fh != 0) return 0;
    return w / fw == h / fh ? w / fw : 0;
}

PresentLayout fit_resizable(int64_t W, int64_t H, int64_t fw, int64_t fh)
{
    PresentLayout out;
    int64_t w, h;
    // Cross-multiplying in 64 bits compares the aspects without rounding or overflow. A 240x160
    // frame in 1000x600 is limited by height: 144,000 < 160,000, so w = (144,000 + 80) / 160 =
    // 900.
    if (fw * H < fh * W) {
        h = H;
        w = (fw * H + fh / 2) / fh;
    } else {
        w = W;
        h = (fh * W + fw / 2) / fw;
    }
    out.w = static_cast<int32_t>(std::max<int64_t>(1, w));
    out.h = static_cast<int32_t>(std::max<int64_t>(1, h));
    out.integer_scale = exact_scale(out.w, out.h, static_cast<int32_t>(fw), static_cast<int32_t>(fh));
    out.x = static_cast<int32_t>((W - out.w) / 2);
    out.y = static_cast<int32_t>((H - out.h) / 2);
    return out;
}

PresentLayout fit_reduced_ratio(int32_t W, int32_t H, int32_t fw, int32_t fh)
{
    PresentLayout out;
    const int32_t g = static_cast<int32_t>(binary_gcd(static_cast<uint32_t>(fw), static_cast<uint32_t>(fh)));
    const int32_t rw = fw / g, rh = fh / g;
    // k counts steps of the reduced ratio, which keeps the aspect exact. A 256x160 frame reduces
    // to 8x5 with g = 32; in 1000x700, k = min(140, 125) = 125 and the view is 1000x625.
    const int32_t k = std::min(H / rh, W / rw);
    if (k <= 0) return out;
    out.w = rw * k;
    out.h = rh * k;
    // Only multiples of g enlarge the frame by a whole number: with g = 32, k = 128 is scale 4 and
    // k = 125 is none.
    out.integer_scale = k % g == 0 ? k / g : 0;
    out.x = (W - out.w) / 2;
    out.y = (H - out.h) / 2;
    return out;
}

PresentLayout fit_letterbox(int32_t W, int32_t H, int32_t fw, int32_t fh)
{
    PresentLayout out;
    const float fa = static_cast<float>(fw) / static_cast<float>(fh);
    const float da = static_cast<float>(W) / static_cast<float>(H);
    // Nearly equal aspects fill the drawable, so float rounding cannot leave a thin bar.
    if (std::fabs(fa - da) < 0.0001f) {
        out.w = W;
        out.h = H;
    } else if (fa > da) {
        out.w = W;
        out.h =
            static_cast<int32_t>(std::floor(static_cast<float>(W) / static_cast<float>(fw) * static_cast<float>(fh)));
        out.y = (H - out.h) / 2;
    } else {
        out.w =
            static_cast<int32_t>(std::floor(static_cast<float>(H) / static_cast<float>(fh) * static_cast<float>(fw)));
        out.h = H;
        out.x = (W - out.w) / 2;
    }
    return out;
}

}  // namespace

PresentLayout present_layout(const PresentLayoutInput& in)
{
    const int32_t W = in.drawable_w, H = in.drawable_h, fw = in.frame_w, fh = in.frame_h;
    if (W < 1 || H < 1 || fw < 1 || fh < 1) return {};
    const bool fitted = layout_fits_view(fw, fh, in.resizable);
    PresentLayout out;
    if (in.resizable)
        out = fit_resizable(W, H, fw, fh);
    else if (fitted)
        out = fit_reduced_ratio(W, H, fw, fh);
    else
        out = fit_letterbox(W, H, fw, fh);
    // Only a portrait drawable with spare height is affected. The minimum keeps the bottom edge
    // inside when the inset exceeds the spare space.
    if (fitted && in.top_aligned && W < H && out.h > 0 && out.h < H) out.y = std::min(H - out.h, in.top_inset);
    return out;
}

int32_t sharp_scale_factor(const PresentLayout& view, int32_t frame_w, int32_t frame_h)
{
    if (view.integer_scale != 0 || frame_w < 1 || frame_h < 1) return 0;
    const int32_t k = std::min(view.h / frame_h, view.w / frame_w);
    return k >= 2 ? k : 0;
}

}  // namespace ostrel
