/*
 * Turns 15-bit colours into display RGB through a table built once per setting and then looked up
 * per pixel. A physical mode selects a PanelModel, raises each channel to a gamma, converts panel
 * RGB to the target by way of XYZ, lifts black and encodes to sRGB; classic mode uses its own
 * fixed channel mix instead. The table belongs to the caller's LcdColorLut, so changed settings
 * show only after lcd_color_lut_build runs again.
 */
#include "hardware/ppu/lcd_colour.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gba {
namespace {

struct Xy {
    double x, y;
};

struct Primaries {
    Xy red, green, blue;
};

struct PanelModel {
    Primaries panel;
    double default_strength;  // negative: the gamma does not depend on it
    double luminance;         // e
    // Linear light that black still gives off. For kUnlit, black becomes 0.055, which encodes to
    // byte 66 in each channel.
    double black_lift;        // d
};

constexpr Primaries kReflectivePanel = {{0.4925, 0.31}, {0.315, 0.4825}, {0.1625, 0.1925}};
constexpr Primaries kBacklitPanel = {{0.6191, 0.3454}, {0.3269, 0.6003}, {0.1436, 0.0893}};
constexpr Xy kPanelWhite = {0.3127, 0.329};

constexpr PanelModel kUnlit = {kReflectivePanel, 0.7, 0.91, 0.055};
constexpr PanelModel kFrontlit = {kReflectivePanel, 0.15, 0.91, 0.03};
constexpr PanelModel kBacklit = {kBacklitPanel, -1.0, 0.935, 0.002};

constexpr Primaries kSrgb = {{0.64, 0.33}, {0.3, 0.6}, {0.15, 0.06}};
constexpr Primaries kWideGamut = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};
// The same white as kPanelWhite, written as XYZ with Y = 1: 0.3127 / 0.329 = 0.95046 and 0.3583 /
// 0.329 = 1.08906.
constexpr double kD65[3] = {0.9504559270516716, 1.0, 1.0890577507598784};

using Mat3 = double[3][3];

double det3(const Mat3 a)
{
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// RGB-to-XYZ matrix of a set of primaries whose columns add up to the white `w`.
void rgb_to_xyz(const Primaries& p, const double w[3], Mat3 out)
{
    const Xy xy[3] = {p.red, p.green, p.blue};
    Mat3 c;
    for (int k = 0; k < 3; ++k) {
        c[0][k] = xy[k].x / xy[k].y;
        c[1][k] = 1.0;
        c[2][k] = (1.0 - xy[k].x - xy[k].y) / xy[k].y;
    }
    // Cramer's rule for the scales s with c * s = w.
    const double d = det3(c);
    for (int k = 0; k < 3; ++k) {
        Mat3 ck;
        // ck is a local array, so sizeof covers all nine doubles; on a Mat3 parameter it would be
        // the size of a pointer.
        std::memcpy(ck, c, sizeof ck);
        for (int row = 0; row < 3; ++row) ck[row][k] = w[row];
        const double s = det3(ck) / d;
        for (int row = 0; row < 3; ++row) out[row][k] = c[row][k] * s;
    }
}

// Adjugate divided by determinant. out must not be the same matrix as a, whose entries are still
// read after the first writes, and the determinant must not be zero.
void invert3(const Mat3 a, Mat3 out)
{
    const double d = det3(a);
    out[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / d;
    out[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / d;
    out[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / d;
    out[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / d;
    out[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / d;
    out[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / d;
    out[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / d;
    out[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / d;
    out[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / d;
}

const PanelModel* panel_model(int32_t mode)
{
    switch (mode) {
    case kLcdModeUnlit: return &kUnlit;
    case kLcdModeFrontlit: return &kFrontlit;
    case kLcdModeBacklit: return &kBacklit;
    default: return nullptr;
    }
}

uint8_t to_byte(double v)
{
    return static_cast<uint8_t>(std::floor(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5));
}

double srgb_encode(double v)
{
    // The straight segment does get used: backlit black is 0.002, giving 12.92 * 0.002 = 0.0258,
    // or byte 7.
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

void store(uint8_t* table, uint32_t index, const double rgb[3])
{
    for (int k = 0; k < 3; ++k) table[index * 3 + k] = to_byte(rgb[k]);
}

void build_classic(uint8_t* table)
{
    double lin[32];
    for (int c = 0; c < 32; ++c) lin[c] = std::pow(c / 31.0, 4.0);
    for (uint32_t i = 0; i < kLcdColorEntries; ++i) {
        const double lr = lin[i & 31], lg = lin[(i >> 5) & 31], lb = lin[(i >> 10) & 31];
        double v[3] = {(255 * lr + 50 * lg + 0 * lb) / 255, (10 * lr + 230 * lg + 30 * lb) / 255,
                       (50 * lr + 10 * lg + 220 * lb) / 255};
        // The red weights add up to 305 / 255, so white exceeds 1 before this step. The final
        // factor brings it back in range: white ends as 252, 238, 242 and nothing is clipped.
        for (double& ch : v) ch = std::pow(ch, 0.45454545454545453) * 0.9107142857142857;
        store(table, i, v);
    }
}

void build_physical(uint8_t* table, const LcdColorSettings& s, const PanelModel& model)
{
    Mat3 m;
    lcd_color_conversion_matrix(s, m);
    double gamma = 2.2;
    if (model.default_strength >= 0) {
        // A negative setting picks the model's default: unlit 0.7 gives gamma 2.2 + 1.12 = 3.32
        // and frontlit 0.15 gives 2.44. Backlit skips this block and stays at 2.2 whatever the
        // setting.
        const double strength = s.strength < 0 ? model.default_strength : s.strength;
        gamma += 1.6 * std::clamp(strength, 0.0, 1.0);
    }
    double panel[32];
    for (int c = 0; c < 32; ++c) panel[c] = std::min(std::pow(c / 31.0, gamma) * model.luminance, 1.0);
    const double d = model.black_lift;
    for (uint32_t i = 0; i < kLcdColorEntries; ++i) {
        const double in[3] = {panel[i & 31], panel[(i >> 5) & 31], panel[(i >> 10) & 31]};
        double v[3];
        for (int row = 0; row < 3; ++row) {
            double t = m[row][0] * in[0] + m[row][1] * in[1] + m[row][2] * in[2];
            // A panel colour outside the target gamut comes out of the matrix negative or above 1.
            // Clamping before the lift keeps the result between d and 1.
            t = std::clamp(t, 0.0, 1.0) * (1 - d) + d;
            v[row] = srgb_encode(t);
        }
        store(table, i, v);
    }
}

}  // namespace

bool lcd_color_mode_from_name(std::string_view name, int32_t* out)
{
    static constexpr std::string_view kNames[] = {"raw", "unlit", "frontlit", "backlit", "classic"};
    // The shortest and longest names, "raw" and "frontlit", set these bounds; a new name outside
    // them needs wider ones.
    if (name.size() < 3 || name.size() > 8) return false;
    // A name's position in kNames is its mode number, so the array order has to match the kLcdMode
    // constants.
    for (int32_t mode = 0; mode < 5; ++mode) {
        if (name != kNames[mode]) continue;
        if (out != nullptr) *out = mode;
        return true;
    }
    return false;
}

bool lcd_color_mode_from_name(const char* name, size_t length, int32_t* out)
{
    if (name == nullptr) return false;
    return lcd_color_mode_from_name(std::string_view(name, length), out);
}

bool lcd_color_conversion_matrix(const LcdColorSettings& s, double m[3][3])
{
    const PanelModel* model = panel_model(s.mode);
    if (model == nullptr) return false;
    // The panel white of every model is D65 itself, so no chromatic adaptation is needed.
    const double panel_white[3] = {kPanelWhite.x / kPanelWhite.y, 1.0,
                                   (1.0 - kPanelWhite.x - kPanelWhite.y) / kPanelWhite.y};
    Mat3 p, t, t_inv;
    rgb_to_xyz(model->panel, panel_white, p);
    rgb_to_xyz(s.wide_gamut == 1 ? kWideGamut : kSrgb, kD65, t);
    invert3(t, t_inv);
    // Panel RGB to XYZ, then XYZ to target RGB. Both sides share one white, so each row sums to 1
    // up to rounding and white stays white.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            m[row][col] = t_inv[row][0] * p[0][col] + t_inv[row][1] * p[1][col] + t_inv[row][2] * p[2][col];
    return true;
}

LcdColorLut* lcd_color_lut_build(LcdColorLut* out, const LcdColorSettings& settings)
{
    if (out == nullptr) return out;
    const PanelModel* model = panel_model(settings.mode);
    if (model == nullptr && settings.mode != kLcdModeClassic) {
        // Raw, and any mode number the name parser never produces: no table.
        out->table.reset();
        out->identity = 1;
        return out;
    }
    // The new array is allocated before the old one is released, so if allocation throws, out
    // keeps its earlier table.
    out->table = std::make_unique<uint8_t[]>(kLcdColorEntries * 3);
    if (model != nullptr)
        build_physical(out->table.get(), settings, *model);
    else
        build_classic(out->table.get());
    out->identity = 0;
    return out;
}

void lcd_color_apply(const LcdColorLut& lut, const uint8_t* src, uint8_t* dst, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0) return;
    const size_t pixels = size_t(width) * size_t(height);
    if (lut.table == nullptr) {
        if (src != dst) std::memmove(dst, src, pixels * 3);
        return;
    }
    const uint8_t* table = lut.table.get();
    for (size_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
        // Red sits in the low five bits, as in the build loops: (200, 100, 50) gives 25 + 12 * 32
        // + 6 * 1024 = 6553. The index is complete before dst is written, which is what lets src
        // equal dst.
        const uint32_t index = (src[0] >> 3) | ((src[1] >> 3) << 5) | ((src[2] >> 3) << 10);
        const uint8_t* e = table + index * 3;
        dst[0] = e[0];
        dst[1] = e[1];
        dst[2] = e[2];
    }
}

void lcd_color_apply(const LcdColorLut* lut, const uint8_t* src, uint8_t* dst, int32_t width, int32_t height)
{
    if (lut == nullptr) {
        if (width > 0 && height > 0 && src != dst) std::memmove(dst, src, size_t(width) * size_t(height) * 3);
        return;
    }
    lcd_color_apply(*lut, src, dst, width, height);
}

}  // namespace gba
