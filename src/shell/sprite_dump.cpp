/*
 * Turns the console's 128 object entries into RGBA pictures and writes each new one to a PNG file.
 * Decoding reads attributes, tiles and colours over the guest bus and ends in a key made from size
 * and pixels. The dumper counts keys in a map and writes a picture at a key's first sighting, so
 * the same image at another position or in another entry is not written twice. A folder or picture
 * that cannot be written turns the dumper off for good.
 */
#include "shell/sprite_dump.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/env_switch.h"
#include "platform/printable_text.h"
#include "runtime/runtime_arm.h"
#include "shell/digests.h"
#include "shell/png_io.h"

namespace korvs {

namespace {

constexpr uint32_t kDispcnt = 0x04000000;
constexpr uint32_t kOam = 0x07000000;
constexpr uint32_t kObjTiles = 0x06010000;
constexpr uint32_t kObjPalette = 0x05000200;

// [shape][size] -> {width, height}
constexpr int32_t kSizes[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

uint8_t widen(uint16_t colour, int shift)
{
    // Repeats the top three bits at the bottom so that the full range is used: 31 becomes 255 and
    // 16 becomes 132.
    const uint32_t c = (colour >> shift) & 0x1F;
    return static_cast<uint8_t>((c << 3) | (c >> 2));
}

}  // namespace

uint32_t sprite_key(const std::vector<uint8_t>& pixels, int32_t width, int32_t height)
{
    // Mixing in the size separates pictures with equal bytes but different shapes: 16x8
    // contributes 0x1008 and 8x16 contributes 0x0810.
    return static_cast<uint32_t>(height) ^ (static_cast<uint32_t>(width) << 8) ^
           crc32_ieee(pixels.data(), pixels.size());
}

bool sprite_decode(int32_t index, DecodedSprite& out)
{
    if (index < 0 || index > 127) return false;
    const uint16_t dispcnt = bus_read_u16(kDispcnt);
    if ((dispcnt & 0x1000) == 0) return false;
    const uint32_t base = kOam + 8 * static_cast<uint32_t>(index);
    const uint16_t attr0 = bus_read_u16(base);
    const uint16_t attr1 = bus_read_u16(base + 2);
    const uint16_t attr2 = bus_read_u16(base + 4);
    const uint32_t shape = attr0 >> 14;
    // Bits 8-9 at 2 mark a hidden entry. Shape 3 has to be turned away here because kSizes has no
    // row for it.
    if (((attr0 >> 8) & 3) == 2 || shape == 3) return false;

    DecodedSprite s;
    s.oam_index = index;
    s.width = kSizes[shape][attr1 >> 14][0];
    s.height = kSizes[shape][attr1 >> 14][1];
    s.x = static_cast<int32_t>(attr1 & 0x1FF);
    // The position is nine bits wide, so 500 stands for -12, partly off the left edge.
    if (s.x >= 256) s.x -= 512;
    s.y = attr0 & 0xFF;
    s.tile = attr2 & 0x3FF;
    s.palette_bank = attr2 >> 12;
    s.priority = (attr2 >> 10) & 3;
    s.bpp8 = (attr0 >> 13) & 1;
    s.affine = (attr0 >> 8) & 1;
    // For affine entries these bits belong to the matrix number, so they must not be read as
    // flips.
    if (!s.affine) {
        s.hflip = (attr1 >> 12) & 1;
        s.vflip = (attr1 >> 13) & 1;
    }
    s.pixels.assign(static_cast<size_t>(s.width) * s.height * 4, 0);

    const int32_t tiles_wide = s.width / 8;
    // With bit 6 of DISPCNT set, a sprite's tiles lie one after another; otherwise its tile rows
    // are 32 numbers apart.
    const int32_t step = (dispcnt & 0x40) ? (tiles_wide << s.bpp8) : 32;
    for (int32_t y = 0; y < s.height; ++y) {
        for (int32_t x = 0; x < s.width; ++x) {
            // Numbers count 32-byte units and an 8-bit tile takes two. For tile 10, a
            // 32-pixel-wide 8-bit sprite in the consecutive layout and pixel (9, 8), this is 10 +
            // 8 + 2 = 20.
            const int32_t number = s.tile + (y / 8) * step + ((x / 8) << s.bpp8);
            const uint32_t px = static_cast<uint32_t>(x % 8), py = static_cast<uint32_t>(y % 8);
            uint32_t colour_index;
            uint32_t palette_addr;
            if (s.bpp8) {
                const uint32_t tile_addr = kObjTiles + (static_cast<uint32_t>(number) & 0x3FF) * 32;
                colour_index = bus_read_u8(tile_addr + py * 8 + px);
                palette_addr = kObjPalette + 2 * colour_index;
            } else {
                const uint32_t tile_addr = kObjTiles + ((static_cast<uint32_t>(number) * 32) & 0x7FE0);
                const uint8_t pair = bus_read_u8(tile_addr + py * 4 + px / 2);
                colour_index = (px & 1) ? (pair >> 4) : (pair & 0x0F);
                palette_addr = kObjPalette + 2 * (static_cast<uint32_t>(s.palette_bank) * 16 + colour_index);
            }
            // Index 0 is transparent and keeps the zeros of the fill, so the key does not depend
            // on the colour stored there.
            if (colour_index == 0) continue;
            const uint16_t colour = bus_read_u16(palette_addr);
            const int32_t row = s.vflip ? s.height - 1 - y : y;
            const int32_t col = s.hflip ? s.width - 1 - x : x;
            uint8_t* p = &s.pixels[(static_cast<size_t>(row) * s.width + col) * 4];
            p[0] = widen(colour, 0);
            p[1] = widen(colour, 5);
            p[2] = widen(colour, 10);
            p[3] = 255;
        }
    }
    s.key = sprite_key(s.pixels, s.width, s.height);
    out = std::move(s);
    return true;
}

bool SpriteDump::frame(uint32_t frame)
{
    if (failed_) return false;
    if (!prepared_) {
        prepared_ = true;
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (!std::filesystem::is_directory(folder_, ec)) {
            std::fprintf(stderr, "[korvs] sprite dump: cannot create %s; dump off\n",
                         ostrel::printable_text(folder_).c_str());
            failed_ = true;
            return false;
        }
    }
    DecodedSprite s;
    for (int32_t i = 0; i < 128; ++i) {
        if (!sprite_decode(i, s)) continue;
        if (seen_[s.key]++ != 0) continue;
        char name[64];
        std::snprintf(name, sizeof name, "sp_%08x_%dx%d.png", s.key, s.width, s.height);
        std::string error;
        if (!png_write_rgba(folder_ + "/" + name, s.pixels.data(), s.width, s.height, &error)) {
            std::fprintf(stderr, "[korvs] sprite dump: cannot write %s; dump off\n",
                         ostrel::printable_text(error).c_str());
            failed_ = true;
            return false;
        }
        // Append mode keeps lines from earlier runs. A log that cannot be opened costs this line,
        // not the dump.
        std::FILE* index = std::fopen((folder_ + "/index.txt").c_str(), "a");
        if (index == nullptr) continue;
        std::fprintf(index, "%s frame=%u oam=%d pos=%d,%d tile=%d bank=%d bpp8=%d flip=%d%d affine=%d prio=%d\n", name,
                     frame, s.oam_index, s.x, s.y, s.tile, s.palette_bank, s.bpp8, s.hflip, s.vflip, s.affine,
                     s.priority);
        std::fclose(index);
    }
    return true;
}

void sprite_dump_frame(uint32_t frame)
{
    static const std::unique_ptr<SpriteDump> dump = [] {
        const auto folder = ostrel::env_string("KORVS_SPRITE_DUMP");
        return folder ? std::make_unique<SpriteDump>(*folder) : nullptr;
    }();
    if (dump) dump->frame(frame);
}

}  // namespace korvs
