/*
 * Swaps the hero's field sprite for a painting in two halves that meet in one process-wide state
 * object. At frame start, the paintings are loaded once, OAM is searched for the hero, and the
 * matching painting, its position and its depth are recorded. At present, that painting is copied,
 * the texels covered by nearer picture are cleared, and the copy is drawn over the game's image.
 * Argument parsing has to run before both, because it sets the folder and the enabled flag.
 */
#include "shell/painted_hero.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>

#include "hardware/ppu/ppu.h"
#include "platform/env_switch.h"
#include "platform/file_read.h"
#include "platform/printable_text.h"
#include "runtime/runtime_arm.h"
#include "shell/mods.h"
#include "shell/png_io.h"
#include "shell/settings.h"
#include "shell/sprite_dump.h"

namespace korvs {

namespace {

constexpr const char* kModId = "hires_hero";
constexpr uint32_t kGameModeWord = 0x02021690;
constexpr uint32_t kFieldMode = 3;
constexpr uint32_t kOam = 0x07000000;
constexpr int32_t kDepthColumns = 896;
constexpr int32_t kDepthLines = 160;
// frames.txt is a line per frame; a larger file is refused unread.
constexpr uint64_t kFramesListMaxSize = uint64_t{1} << 20;

namespace fs = std::filesystem;

std::string default_dir(const std::string& exe_folder)
{
    return (fs::path(exe_folder) / "mods" / "hires-hero").string();
}

bool has_frames_list(const std::string& dir)
{
    std::error_code ec;
    return fs::is_regular_file(fs::path(dir) / "frames.txt", ec);
}

float clamp_scale(const std::string& text)
{
    const float x = std::strtof(text.c_str(), nullptr);
    if (!(x >= kHeroScaleMin)) return kHeroScaleMin;  // also not a number
    return x > kHeroScaleMax ? kHeroScaleMax : x;
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

void load_frames(PaintedHero& h)
{
    // Set before anything can fail, so a missing or refused list is not read again on every frame.
    h.loaded = true;
    std::string text;
    std::string refusal;
    const ostrel::FileReadStatus status =
        ostrel::read_input_file((fs::path(h.dir) / "frames.txt").string(),
                                ostrel::FileKind{"a frame list", {0, kFramesListMaxSize}}, &text, &refusal);
    if (status != ostrel::FileReadStatus::kOk) {
        if (ostrel::file_read_refused(status)) {
            std::fprintf(stderr, "[hires-hero] %s; mod disabled\n", refusal.c_str());
        } else {
            std::fprintf(stderr, "[hires-hero] %s has no frames.txt; mod disabled\n",
                         ostrel::printable_text(h.dir).c_str());
        }
        h.enabled = false;
        return;
    }
    // Every entry decodes its own copy, so a file listed under several keys
    // counts once per key.
    uint64_t pixel_bytes = 0;
    bool over_reported = false;
    for (const HeroFrameEntry& entry : hero_parse_frames_list(text)) {
        RgbaImage image;
        std::string error;
        const std::string path = (fs::path(h.dir) / entry.file).string();
        // The subtraction cannot wrap: a frame is accepted only when it fits in what is left, so
        // pixel_bytes never passes the limit.
        const PngLoad loaded = png_load_rgba(path, kHeroFramesMaxBytes - pixel_bytes, &image, &error);
        if (loaded == PngLoad::kOverBudget) {
            if (!over_reported) {
                std::fprintf(stderr,
                             "[hires-hero] %s: painted frames may take %llu MiB of pixels together; this frame and "
                             "the later ones that do not fit are not used\n",
                             ostrel::printable_text(path).c_str(),
                             static_cast<unsigned long long>(kHeroFramesMaxBytes >> 20));
                over_reported = true;
            }
            continue;
        }
        if (loaded != PngLoad::kOk) {
            std::fprintf(stderr, "[hires-hero] cannot load %s\n", ostrel::printable_text(error).c_str());
            continue;
        }
        pixel_bytes += image.pixels.size();
        HeroFrame frame;
        frame.pixels = std::move(image.pixels);
        frame.width = image.width;
        frame.height = image.height;
        h.frames.push_back(std::move(frame));
        // A key listed twice maps to the later painting that loaded; the earlier one stays in
        // frames and still counts in the budget.
        h.frame_index[entry.key] = static_cast<int32_t>(h.frames.size() - 1);
    }
    std::fprintf(stderr, "[hires-hero] %zu painted frames loaded from %s\n", h.frames.size(),
                 ostrel::printable_text(h.dir).c_str());
    if (h.frames.empty()) h.enabled = false;
}

// Square, not affine, shown, 32x32, tile 0 of palette bank 0.
bool is_hero_candidate(uint16_t attr0, uint16_t attr1, uint16_t attr2)
{
    // 0xC300 covers the shape, affine and hide bits of attribute 0, and size 2 of a square is
    // 32x32. Only the priority bits of attribute 2 may be set. An entry hidden with 0x0200 by
    // hires_hero_update fails this test until its attribute 0 is written anew.
    return (attr0 & 0xC300) == 0 && (attr1 >> 14) == 2 && (attr2 & ~0x0C00) == 0;
}

void save_missing(PaintedHero& h, const DecodedSprite& s)
{
    // The key is recorded before the write is tried, so each unmatched frame costs one attempt per
    // run, even when saving fails.
    if (!h.missing_saved.insert(s.key).second) return;
    const fs::path folder = fs::path(h.dir) / "_missing";
    std::error_code ec;
    fs::create_directories(folder, ec);
    char name[40];
    std::snprintf(name, sizeof name, "sp_%08x_32x32.png", s.key);
    std::string error;
    if (!png_write_rgba((folder / name).string(), s.pixels.data(), s.width, s.height, &error)) {
        std::fprintf(stderr, "[hires-hero] hero frame without art not saved: %s\n",
                     ostrel::printable_text(error).c_str());
        return;
    }
    std::fprintf(stderr, "[hires-hero] hero frame without art saved: _missing/%s (hflip=%d vflip=%d)\n", name, s.hflip,
                 s.vflip);
}

SDL_Renderer* first_renderer()
{
    for (uint32_t id = 1; id <= 8; ++id) {
        SDL_Window* window = SDL_GetWindowFromID(id);
        if (window == nullptr) continue;
        if (SDL_Renderer* r = SDL_GetRenderer(window)) return r;
    }
    return nullptr;
}

bool ensure_texture(HeroFrame& f, SDL_Renderer* r)
{
    if (f.texture != nullptr && f.texture_renderer == r) return true;
    // SDL reads this hint when a texture is created, so it has to be set first.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    f.texture = SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, f.width, f.height);
    f.texture_renderer = f.texture != nullptr ? r : nullptr;
    if (f.texture == nullptr) return false;
    SDL_UpdateTexture(f.texture, nullptr, f.pixels.data(), f.width * 4);
    SDL_SetTextureBlendMode(f.texture, SDL_BLENDMODE_BLEND);
    return true;
}

}  // namespace

PaintedHero& painted_hero()
{
    static PaintedHero state;
    return state;
}

std::vector<HeroFrameEntry> hero_parse_frames_list(const std::string& text)
{
    std::vector<HeroFrameEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream tokens(line);
        std::string key, file;
        if (!(tokens >> key >> file) || key[0] == '#') continue;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(key.c_str(), &end, 16);
        // strtoull accepts a sign, hence the checks on the first character. The whole token must
        // be hexadecimal: "1f0" gives 496, while "1f0g" is skipped. Overflow returns the largest
        // unsigned long long, which the range check drops too.
        if (end == key.c_str() || *end != '\0' || key[0] == '-' || key[0] == '+' ||
            value > std::numeric_limits<uint32_t>::max()) {
            continue;
        }
        entries.push_back({static_cast<uint32_t>(value), file});
    }
    return entries;
}

void hires_hero_parse_args(std::vector<std::string>& args, const std::string& exe_folder)
{
    PaintedHero& h = painted_hero();
    // The default folder and the saved switch come first; the arguments then override them for
    // this run without being saved.
    h.dir = default_dir(exe_folder);
    h.enabled = has_frames_list(h.dir) && settings_mod_enabled(kModId, false);

    // Scale options are removed first, so one standing between "--hires-hero" and its folder does
    // not hide the folder. Erasing moves the next argument into place i, so i advances only when
    // nothing was removed. The last scale given wins.
    for (size_t i = 1; i < args.size();) {
        if (args[i] == kHiresHeroScaleOption && i + 1 < args.size()) {
            h.scale = clamp_scale(args[i + 1]);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else if (starts_with(args[i], "--hires-hero-scale=")) {
            h.scale = clamp_scale(args[i].substr(sizeof "--hires-hero-scale=" - 1));
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }

    for (size_t i = 1; i < args.size(); ++i) {
        const auto at = args.begin() + static_cast<std::ptrdiff_t>(i);
        if (args[i] == kHiresHeroOption) {
            h.enabled = true;
            if (i + 1 < args.size() && !starts_with(args[i + 1], "--")) {
                h.dir = args[i + 1];
                args.erase(at, at + 2);
            } else {
                h.dir = default_dir(exe_folder);
                args.erase(at);
            }
            return;
        }
        if (starts_with(args[i], "--hires-hero=")) {
            h.enabled = true;
            h.dir = args[i].substr(sizeof "--hires-hero=" - 1);
            args.erase(at);
            return;
        }
    }
}

void hires_hero_update()
{
    PaintedHero& h = painted_hero();
    if (h.enabled && !h.loaded) load_frames(h);
    // Read after loading, which clears enabled when there is nothing to draw; the depth map is
    // then not requested.
    g_ppu_depth_map_enabled = h.enabled ? 1 : 0;
    // Cleared before any return, so hires_hero_draw does not show the last painting once the hero
    // is gone or the field is left.
    h.visible = false;
    if (!h.enabled || bus_read_u32(kGameModeWord) != kFieldMode) return;

    DecodedSprite s;
    for (int32_t i = 0; i < 128; ++i) {
        const uint32_t base = kOam + 8 * static_cast<uint32_t>(i);
        const uint16_t attr0 = bus_read_u16(base);
        if (!is_hero_candidate(attr0, bus_read_u16(base + 2), bus_read_u16(base + 4))) continue;
        if (!sprite_decode(i, s)) continue;
        const auto found = h.frame_index.find(s.key);
        if (found == h.frame_index.end()) {
            save_missing(h, s);
            return;
        }
        h.visible = true;
        h.frame_current = found->second;
        // Priority outranks OAM index, and smaller means nearer: priority 1 at index 5 gives 261,
        // in front of priority 2 at index 0 with 512. hero_occlude compares this with the depth
        // map's values.
        h.draw_key = s.priority * 256 + i;
        h.x = s.x;
        // OAM's y is eight bits wide and wraps, so 250 means six lines above the top edge, -6.
        h.y = s.y >= 160 ? s.y - 256 : s.y;
        if (h.hide_oam) bus_write_u16(base, static_cast<uint16_t>(attr0 | 0x0200));
        return;
    }
}

int32_t hero_screen_extent(int32_t frame_width)
{
    // With g_ppu_wide_extent below zero the screen is taken as centred: a frame 432 wide gives
    // (432 - 240) / 2 = 96.
    return g_ppu_wide_extent >= 0 ? g_ppu_wide_extent : (frame_width - 240) / 2;
}

int32_t hero_occlude(std::vector<uint8_t>& rgba, int32_t w, int32_t h, float scale, int32_t hero_x, int32_t hero_y,
                     int32_t extent, int32_t draw_key, const uint16_t (*depth_map)[896])
{
    // The painting is centred across and stands on the sprite's bottom edge, hence the whole
    // margin c above it and half of it at the left. At scale 0.75 the span is 24 and c is 8, so it
    // reaches from hero_y + 8 to hero_y + 32. hero_placement must keep the same geometry, or the
    // cut would not line up with the picture.
    const double span = 32.0 * scale;
    const double c = (1.0 - scale) * 32.0;
    int32_t cleared = 0;
    for (int32_t j = 0; j < h; ++j) {
        const auto line = static_cast<int32_t>(std::floor((j + 0.5) / h * span + hero_y + c));
        if (line < 0 || line >= kDepthLines) continue;
        for (int32_t k = 0; k < w; ++k) {
            const auto column = static_cast<int32_t>(std::floor((k + 0.5) / w * span + hero_x + c / 2)) + extent;
            if (column < 0 || column >= kDepthColumns) continue;
            // An equal value does not cover the hero; only a smaller one lies in front.
            if (depth_map[line][column] >= draw_key) continue;
            uint8_t& alpha = rgba[(static_cast<size_t>(j) * w + k) * 4 + 3];
            if (alpha != 0) ++cleared;
            alpha = 0;
        }
    }
    return cleared;
}

HeroRect hero_placement(const ostrel::HostOverlay& o, int32_t extent, int32_t hero_x, int32_t hero_y, float scale)
{
    const int32_t frame_width = o.frame_width();
    if (frame_width <= 0) return {};
    float wx = 0, wy = 0;
    o.to_window(static_cast<float>(extent + hero_x), static_cast<float>(hero_y), false, &wx, &wy);
    // s is the width of 32 game pixels in the window: a view 1296 wide showing 432 columns gives
    // 96. At scale 0.75, f is 72, moved right by 12 and down by 24, so the bottom edge stays at
    // 96.
    const float s = static_cast<float>(o.view_rect().w) / static_cast<float>(frame_width) * 32.0f;
    const float f = scale * s;
    return {wx + (s - f) / 2, wy + (s - f), f, f};
}

void hires_hero_draw(ostrel::HostOverlay& o)
{
    PaintedHero& h = painted_hero();
    if (!h.enabled) return;
    h.hide_oam = true;
    ++h.draw_count;
    SDL_Renderer* renderer = first_renderer();
    if (renderer == nullptr) return;

    if (h.visible && h.frame_current >= 0 && static_cast<size_t>(h.frame_current) < h.frames.size()) {
        HeroFrame& f = h.frames[static_cast<size_t>(h.frame_current)];
        if (ensure_texture(f, renderer)) {
            const int32_t extent = hero_screen_extent(o.frame_width());
            // The cut starts from the untouched pixels each time; working on f.pixels would let
            // holes from earlier frames pile up.
            h.scratch = f.pixels;
            h.occluded =
                hero_occlude(h.scratch, f.width, f.height, h.scale, h.x, h.y, extent, h.draw_key, g_ppu_depth_map);
            SDL_UpdateTexture(f.texture, nullptr, h.scratch.data(), f.width * 4);
            const HeroRect r = hero_placement(o, extent, h.x, h.y, h.scale);
            const SDL_FRect dst{r.x, r.y, r.w, r.h};
            SDL_RenderCopyF(renderer, f.texture, nullptr, &dst);
        }
    }

    static const bool by_occlusion = ostrel::env_is_set("KORVS_HIRES_SHOT_OCC");
    // With KORVS_HIRES_SHOT_OCC set, the shot waits for a painting with more than 400 texels cut
    // away instead of counting draws: the largest value passes the default threshold of 600, and 0
    // does not reach it.
    const uint32_t n = by_occlusion ? (h.occluded > 400 ? std::numeric_limits<uint32_t>::max() : 0) : h.draw_count;
    hires_hero_shot(renderer, n);
}

void hires_hero_shot(SDL_Renderer* renderer, uint32_t n)
{
    static const std::optional<std::string> path = ostrel::env_string("KORVS_HIRES_SHOT");
    static const int64_t at = ostrel::env_decimal("KORVS_HIRES_SHOT_AT").value_or(600);
    static bool taken = false;
    if (!path || taken || static_cast<int64_t>(n) < at || renderer == nullptr) return;
    taken = true;
    int w = 0, hgt = 0;
    if (SDL_GetRendererOutputSize(renderer, &w, &hgt) != 0 || w <= 0 || hgt <= 0) return;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * hgt * 4);
    if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, pixels.data(), w * 4) != 0) return;
    std::string error;
    if (!png_write_rgba(*path, pixels.data(), w, hgt, &error)) {
        std::fprintf(stderr, "[hires-hero] screenshot not written: %s\n", ostrel::printable_text(error).c_str());
    }
}

bool hires_hero_available()
{
    return has_frames_list(painted_hero().dir);
}

bool hires_hero_enabled()
{
    return painted_hero().enabled;
}

void hires_hero_set_enabled(bool on)
{
    // Takes effect at the next hires_hero_update, which loads the paintings if that has not
    // happened yet; unlike the command line, this choice is saved.
    painted_hero().enabled = on;
    settings_set_mod_enabled(kModId, on);
}

void hires_hero_register_mod()
{
    mod_registry_add({kModId, "Painted hero", hires_hero_available, hires_hero_enabled, hires_hero_set_enabled});
}

namespace {
[[maybe_unused]] const bool g_registered = (hires_hero_register_mod(), true);
}  // namespace

}  // namespace korvs
