// The painted-hero mod: the hero's 32x32 field sprite replaced by painted
// artwork from a folder of PNG images listed in frames.txt, matched by the
// key of the decoded sprite, hidden in OAM once a painting is drawn, and cut
// away where the picture in front of the hero covers it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/host_overlay.h"

struct SDL_Renderer;
struct SDL_Texture;

namespace korvs {

inline constexpr float kHeroScaleDefault = 0.85f;
inline constexpr float kHeroScaleMin = 0.3f;
inline constexpr float kHeroScaleMax = 1.5f;
// The decoded pixels of all painted frames together (one 8192 x 8192 frame).
inline constexpr uint64_t kHeroFramesMaxBytes = uint64_t{256} << 20;

struct HeroFrame {
    std::vector<uint8_t> pixels;  // RGBA8, row-major
    int32_t width = 0;
    int32_t height = 0;
    SDL_Texture* texture = nullptr;  // made on first draw
    SDL_Renderer* texture_renderer = nullptr;
};

// One line of frames.txt.
struct HeroFrameEntry {
    uint32_t key = 0;
    std::string file;
};

// The mod's process-wide state.
struct PaintedHero {
    std::string dir;
    float scale = kHeroScaleDefault;
    bool enabled = false;
    std::vector<HeroFrame> frames;
    std::map<uint32_t, int32_t> frame_index;  // sprite key -> index in frames
    bool visible = false;
    int32_t frame_current = -1;
    int32_t draw_key = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool hide_oam = false;
    std::set<uint32_t> missing_saved;
    uint32_t draw_count = 0;
    int32_t occluded = 0;
    bool loaded = false;
    std::vector<uint8_t> scratch;  // the occluded copy of the drawn frame
};

PaintedHero& painted_hero();

// frames.txt's entries: a hexadecimal key and a file name per line; lines
// whose first token starts with "#", with fewer than two tokens or with a
// key that is not hexadecimal are skipped.
std::vector<HeroFrameEntry> hero_parse_frames_list(const std::string& text);

inline constexpr const char* kHiresHeroOption = "--hires-hero";
inline constexpr const char* kHiresHeroScaleOption = "--hires-hero-scale";

// Consumes "--hires-hero-scale <x>", "--hires-hero-scale=<x>" (every one)
// and the first "--hires-hero [folder]" / "--hires-hero=<folder>"; sets the
// folder (default exe_folder/mods/hires-hero), scale and enabled flag.
void hires_hero_parse_args(std::vector<std::string>& args, const std::string& exe_folder);

// At every frame start: loads the frames once, finds the hero in OAM in the
// field and matches its frame.
void hires_hero_update();

// At every present, before the shell's other drawing.
void hires_hero_draw(ostrel::HostOverlay& o);

// Writes the renderer's output to KORVS_HIRES_SHOT once, when n reaches
// KORVS_HIRES_SHOT_AT (default 600).
void hires_hero_shot(SDL_Renderer* renderer, uint32_t n);

// Clears the alpha of the texels of `rgba` (w x h) whose game pixel lies
// behind something drawn in front of `draw_key` in the depth map; returns
// the number of texels newly made transparent. `extent` is the 240-pixel
// screen's column in the extended frame.
int32_t hero_occlude(std::vector<uint8_t>& rgba, int32_t w, int32_t h, float scale, int32_t hero_x, int32_t hero_y,
                     int32_t extent, int32_t draw_key, const uint16_t (*depth_map)[896]);

// The window rectangle of the painting: x, y, w, h.
struct HeroRect {
    float x = 0, y = 0, w = 0, h = 0;
};
HeroRect hero_placement(const ostrel::HostOverlay& o, int32_t extent, int32_t hero_x, int32_t hero_y, float scale);

// The column of the 240-pixel screen in a frame `frame_width` wide.
int32_t hero_screen_extent(int32_t frame_width);

// Mod registry callbacks.
bool hires_hero_available();
bool hires_hero_enabled();
void hires_hero_set_enabled(bool on);
void hires_hero_register_mod();

}  // namespace korvs
