// Sprites decoded from OAM, object VRAM and the object palette, drawn into
// the machine by the GBA's rules and compared with the picture the test
// expects; the sprite dump's files and index lines.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/sprite_dump.h"
#include "shell_machine.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using namespace korvs;
using korvs_test::rgba_of;

// Each test sets registers, OAM, tiles and palette through the fixture, then runs the decoder or
// the dump and checks the outcome. The expected picture is built separately from the same indices
// and colours, with key_of working out its key and png_name turning the key into a file name.
// Decoder tests compare pixels, fields and keys; dump tests feed whole frames and read back the
// folder, the index and the messages on stderr. Machine state has to be in place before each call,
// and a dump keeps what it has seen from one frame to the next.
constexpr uint16_t kObjOn = 0x1000;
constexpr uint16_t kObj1d = 0x0040;

// Makes a 15-bit colour with red i, green 31 - i and blue 3i, each taken mod 32: i = 1 gives 1 |
// 30 << 5 | 3 << 10 = 0x0FC1. Colours repeat every 32 indices. Index 0 gives 0x03E0, not black, so
// a transparent pixel drawn by mistake would show.
uint16_t colour_for(int i)
{
    return static_cast<uint16_t>((i & 31) | (((31 - i) & 31) << 5) | (((i * 3) & 31) << 10));
}

// The CRC covers only the RGBA bytes, so the size is mixed in to separate equal bytes of different
// shape: 16x8 adds 0x1008, 8x16 adds 0x0810. Position, tile number and bank play no part.
uint32_t key_of(const std::vector<uint8_t>& px, uint32_t w, uint32_t h)
{
    return h ^ (w << 8) ^ static_cast<uint32_t>(::crc32(0, px.data(), static_cast<uInt>(px.size())));
}

class SpriteDecode : public korvs_test::ShellMachineTest {
protected:
    // A picture of w x h with the colour `c` at (x, y) (or transparent).
    static void put(std::vector<uint8_t>& img, int w, int x, int y, const std::vector<uint8_t>& c)
    {
        // Four bytes per pixel, row by row: (8, 1) in a picture 16 wide starts at byte (16 + 8) *
        // 4 = 96.
        std::copy(c.begin(), c.end(), img.begin() + (static_cast<ptrdiff_t>(y) * w + x) * 4);
    }
};

TEST_F(SpriteDecode, SizesPositionAndFieldsFromTheAttributes)
{
    set_dispcnt(kObjOn | kObj1d);
    struct Case {
        uint16_t shape, size;
        int w, h;
    } cases[] = {
        {0, 0, 8, 8},   {0, 1, 16, 16}, {0, 2, 32, 32}, {0, 3, 64, 64}, {1, 0, 16, 8},  {1, 1, 32, 8},
        {1, 2, 32, 16}, {1, 3, 64, 32}, {2, 0, 8, 16},  {2, 1, 8, 32},  {2, 2, 16, 32}, {2, 3, 32, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shape " << c.shape << " size " << c.size);
        // Attribute 0 holds the shape, the 8-bpp bit and y = 200; attribute 1 the size and x =
        // 0x1F0; attribute 2 bank 5, priority 2 and tile 0x123. Each field has a distinct value,
        // so a mixed-up shift or mask shows.
        set_oam(3, static_cast<uint16_t>((c.shape << 14) | 0x2000 | 200), static_cast<uint16_t>((c.size << 14) | 0x1F0),
                static_cast<uint16_t>(0x5000 | 0x0800 | 0x123));
        DecodedSprite s;
        ASSERT_TRUE(sprite_decode(3, s));
        EXPECT_EQ(s.width, c.w);
        EXPECT_EQ(s.height, c.h);
        EXPECT_EQ(s.pixels.size(), static_cast<size_t>(c.w * c.h * 4));
        EXPECT_EQ(s.oam_index, 3);
        // x is a signed nine-bit number: 0x1F0 is 496, and 496 - 512 = -16. y stays the plain
        // byte, even below the 160 visible lines.
        EXPECT_EQ(s.x, -16);
        EXPECT_EQ(s.y, 200);
        EXPECT_EQ(s.tile, 0x123);
        EXPECT_EQ(s.palette_bank, 5);
        EXPECT_EQ(s.priority, 2);
        EXPECT_EQ(s.bpp8, 1);
    }
    // 0x0FF is the largest x with bit 8 clear, so it must stay positive.
    set_oam(4, 0, 0x00FF, 0);
    DecodedSprite s;
    ASSERT_TRUE(sprite_decode(4, s));
    EXPECT_EQ(s.x, 255);
}

TEST_F(SpriteDecode, NotASpriteLeavesTheResultAlone)
{
    // Bit 9 of attribute 0 hides a sprite only while bit 8 is clear; with both set it means affine
    // at double size, which still decodes.
    struct Case {
        const char* what;
        uint16_t dispcnt, attr0;
        bool decodes;
    } cases[] = {
        {"objects off", kObj1d, 0, false},
        {"hidden", kObjOn, 0x0200, false},
        {"shape 3", kObjOn, 0xC000, false},
        {"affine", kObjOn, 0x0100, true},
        {"affine double size", kObjOn, 0x0300, true},
    };
    for (const Case& c : cases) {
        set_dispcnt(c.dispcnt);
        set_oam(0, c.attr0, 0, 0);
        DecodedSprite s;
        // A marker no OAM index can equal, as those end at 127; it shows whether a refused decode
        // wrote to the result.
        s.oam_index = 99;
        EXPECT_EQ(sprite_decode(0, s), c.decodes) << c.what;
        if (!c.decodes) {
            EXPECT_EQ(s.oam_index, 99) << c.what;
        }
    }
}

// An all-transparent 8x8 sprite: zero pixels and the key of 256 zero bytes.
TEST_F(SpriteDecode, TransparentSpriteKey)
{
    set_dispcnt(kObjOn);
    set_oam(0, 0, 0, 0);
    DecodedSprite s;
    ASSERT_TRUE(sprite_decode(0, s));
    EXPECT_EQ(s.pixels, std::vector<uint8_t>(256, 0));
    // The key is spelled out without key_of, which pins the formula itself: the size part is 8 ^
    // 0x800 = 0x0808.
    EXPECT_EQ(s.key, 8u ^ (8u << 8) ^ static_cast<uint32_t>(::crc32(0, std::vector<uint8_t>(256, 0).data(), 256)));
}

// 16x16 at 4 bpp: four tiles, every pixel its own colour index of palette
// bank 3, index 0 transparent; the tiles sit where one- or two-dimensional
// mapping puts them.
TEST_F(SpriteDecode, FourBitTilesInBothMappings)
{
    for (int i = 0; i < 16; ++i) set_obj_colour(3 * 16 + i, colour_for(i));
    set_obj_colour(5, 0x7FFF);  // bank 0's colour 5: must not be used
    for (bool one_d : {true, false}) {
        SCOPED_TRACE(one_d ? "1D" : "2D");
        // Clears the tiles of the previous pass. One-dimensional mapping fills 40 to 43,
        // two-dimensional 40, 41, 72 and 73; with 42 and 43 left over, a decoder that ignored the
        // mapping bit would still pass.
        std::memset(bus().vram() + 0x10000, 0, 0x8000);
        std::vector<uint8_t> want(16 * 16 * 4, 0);
        for (int ty = 0; ty < 2; ++ty) {
            for (int tx = 0; tx < 2; ++tx) {
                // The second tile row starts 2 numbers on in 1D, the sprite's own width, and 32 on
                // in 2D, the width of the tile sheet.
                const uint32_t tile = 40 + static_cast<uint32_t>(ty * (one_d ? 2 : 32) + tx);
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        // The step of 5 per tile gives each tile a different pattern, so swapped
                        // tiles are noticed. The last pixel of the fourth tile is (7 + 21 + 15) %
                        // 16 = 11.
                        const int index = (x + y * 3 + (ty * 2 + tx) * 5) % 16;
                        set_tile4_pixel(tile, x, y, static_cast<uint8_t>(index));
                        if (index != 0) put(want, 16, tx * 8 + x, ty * 8 + y, rgba_of(colour_for(index)));
                    }
                }
            }
        }
        set_dispcnt(static_cast<uint16_t>(kObjOn | (one_d ? kObj1d : 0)));
        set_oam(7, 0, 1u << 14, static_cast<uint16_t>(0x3000 | 40));
        DecodedSprite s;
        ASSERT_TRUE(sprite_decode(7, s));
        EXPECT_EQ(s.pixels, want);
        EXPECT_EQ(s.key, key_of(want, 16, 16));
    }
}

// 16x8 at 8 bpp: a tile takes two tile numbers; the palette is the whole
// 256-colour object palette.
TEST_F(SpriteDecode, EightBitTilesInBothMappings)
{
    for (int i = 0; i < 256; ++i) set_obj_colour(i, colour_for(i));
    for (bool one_d : {true, false}) {
        SCOPED_TRACE(one_d ? "1D" : "2D");
        std::vector<uint8_t> want(16 * 8 * 4, 0);
        for (int tx = 0; tx < 2; ++tx) {
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    // The 1D pass uses indices 0 to 127, the 2D pass 100 to 227, so tiles left
                    // from the first pass cannot match the second. Only the first pass holds the
                    // transparent index 0.
                    const int index = (tx * 64 + y * 8 + x + (one_d ? 0 : 100)) % 256;
                    // An 8-bpp tile is 64 bytes and numbers count 32, so the second tile is number
                    // 12. With a single tile row both mappings read the same place.
                    set_tile8_pixel(static_cast<uint32_t>(10 + tx * 2), x, y, static_cast<uint8_t>(index));
                    if (index != 0) put(want, 16, tx * 8 + x, y, rgba_of(colour_for(index)));
                }
            }
        }
        set_dispcnt(static_cast<uint16_t>(kObjOn | (one_d ? kObj1d : 0)));
        set_oam(0, 0x4000 | 0x2000, 0, 0xF000 | 10);  // bank bits are ignored at 8 bpp
        DecodedSprite s;
        ASSERT_TRUE(sprite_decode(0, s));
        EXPECT_EQ(s.pixels, want);
    }
}

// A 4-bpp sprite's tile numbers wrap inside the 32 KiB of object tiles.
TEST_F(SpriteDecode, FourBitTileNumbersWrap)
{
    set_obj_colour(1, 0x001F);
    set_obj_colour(2, 0x7C00);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // 1024 tiles of 32 bytes fill the 32 KiB, so 1023 is the last one and the sprite's
            // right half must come from tile 0.
            set_tile4_pixel(1023, x, y, 1);
            set_tile4_pixel(0, x, y, 2);
        }
    }
    set_dispcnt(kObjOn | kObj1d);
    set_oam(0, 0x4000, 0, 1023);  // 16x8: tiles 1023 and 1024
    DecodedSprite s;
    ASSERT_TRUE(sprite_decode(0, s));
    EXPECT_EQ(std::vector<uint8_t>(s.pixels.begin(), s.pixels.begin() + 4), rgba_of(0x001F));
    // Pixel (8, 0), the first of the right-hand tile.
    EXPECT_EQ(std::vector<uint8_t>(s.pixels.begin() + 8 * 4, s.pixels.begin() + 9 * 4), rgba_of(0x7C00));
}

TEST_F(SpriteDecode, FlipsMirrorThePictureAndChangeTheKey)
{
    set_obj_colour(1, colour_for(1));
    set_tile4_pixel(0, 1, 2, 1);  // one pixel at (1, 2)
    set_dispcnt(kObjOn);
    // A flip maps x to 7 - x and y to 7 - y, so (1, 2) becomes (6, 2), (1, 5) or (6, 5).
    struct Case {
        uint16_t attr0, attr1;
        int x, y;
        uint8_t hflip, vflip;
    } cases[] = {
        {0, 0, 1, 2, 0, 0},      {0, 0x1000, 6, 2, 1, 0},      {0, 0x2000, 1, 5, 0, 1},
        {0, 0x3000, 6, 5, 1, 1}, {0x0100, 0x3000, 1, 2, 0, 0},  // affine: bits 12-13 pick parameters, not flips
    };
    std::vector<uint32_t> keys;
    for (const Case& c : cases) {
        set_oam(0, c.attr0, c.attr1, 0);
        DecodedSprite s;
        ASSERT_TRUE(sprite_decode(0, s));
        std::vector<uint8_t> want(256, 0);
        std::copy_n(rgba_of(colour_for(1)).begin(), 4, want.begin() + (c.y * 8 + c.x) * 4);
        EXPECT_EQ(s.pixels, want) << c.attr1;
        EXPECT_EQ(s.hflip, c.hflip);
        EXPECT_EQ(s.vflip, c.vflip);
        EXPECT_EQ(s.affine, c.attr0 ? 1 : 0);
        keys.push_back(s.key);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[0], keys[2]);
    // The affine sprite yields the same pixels as the plain one, hence the same key, although its
    // attributes differ.
    EXPECT_EQ(keys[0], keys[4]);
}

// A file that cannot be opened gives an empty list, so a missing index fails the comparison and
// not the read.
std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string png_name(uint32_t key, int w, int h)
{
    // Room for any two ints: the longest name is 39 characters.
    char name[64];
    std::snprintf(name, sizeof name, "sp_%08x_%dx%d.png", key, w, h);
    return name;
}

using SpriteDumpFiles = SpriteDecode;

TEST_F(SpriteDumpFiles, EachPictureOnceWithItsIndexLine)
{
    set_obj_colour(16 * 2 + 1, 0x03E0);
    set_tile4_pixel(0, 0, 0, 1);
    set_dispcnt(kObjOn | kObj1d);
    // A zeroed OAM entry is a visible 8x8 sprite at (0, 0), so unused entries have to be hidden or
    // they would add pictures of their own.
    for (int i = 0; i < 128; ++i) set_oam(i, 0x0200, 0, 0);  // hidden
    set_oam(4, 20, 0x1000 | 30, 0x2000 | 0x0400);            // bank 2, prio 1, hflip
    set_oam(9, 50, 0x1000 | 60, 0x2000 | 0x0400);            // the same picture elsewhere
    std::vector<uint8_t> want(256, 0);
    // The pixel drawn at (0, 0) lands at (7, 0) through the horizontal flip.
    std::copy_n(rgba_of(0x03E0).begin(), 4, want.begin() + 7 * 4);
    const uint32_t key = key_of(want, 8, 8);

    SpriteDump dump("dump/sub");
    ASSERT_TRUE(dump.frame(12));
    // The second frame shows nothing new, so it must add neither a file nor an index line.
    ASSERT_TRUE(dump.frame(13));
    const std::string name = png_name(key, 8, 8);
    EXPECT_EQ(
        lines_of("dump/sub/index.txt"),
        std::vector<std::string>{name + " frame=12 oam=4 pos=30,20 tile=0 bank=2 bpp8=0 flip=10 affine=0 prio=1"});
    // Sightings are counted even when nothing is written: two sprites over two frames.
    EXPECT_EQ(dump.seen().at(key), 4u);

    png_image image;
    // libpng's simplified reader needs a zeroed struct with the version set before it begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, ("dump/sub/" + name).c_str()));
    // The format is chosen after the header is read and before the buffer is sized, because
    // PNG_IMAGE_SIZE depends on it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, want);

    // A new picture at a later frame gets its own file and line.
    set_oam(9, 50, 60, 0x2000);
    ASSERT_TRUE(dump.frame(14));
    const std::vector<std::string> lines = lines_of("dump/sub/index.txt");
    ASSERT_EQ(lines.size(), 2u);
    std::vector<uint8_t> plain(256, 0);
    std::copy_n(rgba_of(0x03E0).begin(), 4, plain.begin());
    EXPECT_EQ(lines[1], png_name(key_of(plain, 8, 8), 8, 8) +
                            " frame=14 oam=9 pos=60,50 tile=0 bank=2 bpp8=0 flip=00 affine=0 prio=0");
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator("dump/sub")) files += e.path().extension() == ".png";
    EXPECT_EQ(files, 2u);
}

TEST_F(SpriteDumpFiles, FolderThatCannotBeMadeTurnsTheDumpOff)
{
    // A plain file takes the parent's name, so no folder can be made beneath it.
    std::ofstream("taken") << "a file";
    set_dispcnt(kObjOn);
    SpriteDump dump("taken/dump");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dump.frame(0));
    EXPECT_FALSE(dump.frame(1));
    const std::string err = testing::internal::GetCapturedStderr();
    // One message for two failed frames: once off, the dump stays silent.
    EXPECT_EQ(err, "[korvs] sprite dump: cannot create taken/dump; dump off\n");
    EXPECT_TRUE(dump.seen().empty());
}

// On a full disk the first picture that cannot be written is reported, no
// file of it is left, and the dump goes off.
TEST_F(SpriteDumpFiles, FailedWriteIsReportedAndTurnsTheDumpOff)
{
    set_dispcnt(kObjOn);
    set_oam(0, 0, 0, 0);
    set_oam(1, 0, 0x4000, 0);  // 16x16: a second picture
    for (int i = 2; i < 128; ++i) set_oam(i, 0x0200, 0, 0);
    // The folder exists beforehand, so the failure comes from writing the picture and not from
    // making the folder.
    std::filesystem::create_directory("dump");
    const std::string name = png_name(key_of(std::vector<uint8_t>(256, 0), 8, 8), 8, 8);
    SpriteDump dump("dump");
    testing::internal::CaptureStderr();
    {
        // The limit ends with this block. The next frame could write again, so its false result
        // shows that the dump stayed off.
        const ostrel_test::FileSizeLimit full(100);
        EXPECT_FALSE(dump.frame(0));
    }
    EXPECT_FALSE(dump.frame(1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[korvs] sprite dump: cannot write dump/" + name + ": " + std::strerror(EFBIG) + "; dump off\n");
    // Not even an index file may remain.
    EXPECT_TRUE(std::filesystem::is_empty("dump"));
}

// KORVS_SPRITE_DUMP is read once per process: this case runs in a process
// of its own with the switch set to a nested folder (see CMakeLists.txt).
TEST_F(SpriteDecode, DumpSwitchFromTheEnvironment)
{
    const char* folder = std::getenv("KORVS_SPRITE_DUMP");
    if (folder == nullptr) GTEST_SKIP() << "runs with KORVS_SPRITE_DUMP set";
    // Files left by an earlier run would spoil the index comparison, so they go before the first
    // dumped frame.
    std::filesystem::remove_all(folder);
    set_dispcnt(kObjOn);
    set_oam(0, 0, 0, 0);
    for (int i = 1; i < 128; ++i) set_oam(i, 0x0200, 0, 0);
    sprite_dump_frame(0);
    // Both calls share one dump, so the repeated picture must leave the index with its frame 0
    // line alone.
    sprite_dump_frame(1);
    const std::vector<uint8_t> zeros(256, 0);
    const std::string name = png_name(key_of(zeros, 8, 8), 8, 8);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(folder) + "/" + name));
    EXPECT_EQ(lines_of(std::string(folder) + "/index.txt"),
              std::vector<std::string>{name + " frame=0 oam=0 pos=0,0 tile=0 bank=0 bpp8=0 flip=00 affine=0 prio=0"});
}

}  // namespace
