// The game's sprites decoded from OAM, object VRAM and the object palette
// into RGBA images, and the sprite dump that writes each distinct one once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvs {

struct DecodedSprite {
    int32_t oam_index = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t x = 0;  // attribute 1 bits 0-8, sign-extended
    int32_t y = 0;  // attribute 0 bits 0-7
    int32_t tile = 0;
    int32_t palette_bank = 0;
    int32_t priority = 0;
    uint8_t bpp8 = 0;
    uint8_t hflip = 0;  // flips only for sprites that are not affine
    uint8_t vflip = 0;
    uint8_t affine = 0;
    uint32_t key = 0;
    std::vector<uint8_t> pixels;  // width x height x 4 RGBA8; transparent pixels all zero
};

// height ^ (width << 8) ^ CRC-32 of the pixels.
uint32_t sprite_key(const std::vector<uint8_t>& pixels, int32_t width, int32_t height);

// Decodes OAM entry `index` (0..127) through the guest bus. False when
// objects are off in DISPCNT, the entry is hidden, or its shape is not a
// sprite (then `out` is left as it was).
bool sprite_decode(int32_t index, DecodedSprite& out);

// Writes every sprite not seen before into `folder` as
// "sp_<key>_<w>x<h>.png" and logs it in folder/index.txt.
class SpriteDump {
public:
    explicit SpriteDump(std::string folder) : folder_(std::move(folder)) {}

    // One frame: all 128 OAM entries. False once the folder could not be
    // created or a picture could not be written (reported once; the dump
    // then stays off).
    bool frame(uint32_t frame);

    const std::map<uint32_t, uint32_t>& seen() const { return seen_; }

private:
    std::string folder_;
    bool prepared_ = false;
    bool failed_ = false;
    std::map<uint32_t, uint32_t> seen_;  // key -> times seen
};

// Called at every frame start with a counter from 0; does nothing unless
// KORVS_SPRITE_DUMP (looked up once) names a folder.
void sprite_dump_frame(uint32_t frame);

}  // namespace korvs
