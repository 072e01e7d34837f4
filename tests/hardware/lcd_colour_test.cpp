// LCD colour models: name parsing, the reference colours of each model, white preservation
// of the conversion matrices, and applying a table to a frame.
#include "hardware/ppu/lcd_colour.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace {

using gba::LcdColorLut;
using gba::LcdColorSettings;
using Rgb = std::array<uint8_t, 3>;

// Reads one colour straight from the table, independently of lcd_color_apply. Red fills index bits
// 0-4, green 5-9 and blue 10-14, with three bytes per entry, so (1, 2, 31) gives index 1 + 64 +
// 31744 = 31809 and byte offset 95427. Components must stay below 32 or they spill into the next
// field, and the table must exist, which it does not for raw.
Rgb entry(const LcdColorLut& lut, uint32_t r, uint32_t g, uint32_t b)
{
    const uint8_t* e = lut.table.get() + (r | (g << 5) | (b << 10)) * 3;
    return {e[0], e[1], e[2]};
}

LcdColorLut build(int32_t mode, double strength = -1.0, int32_t wide = 0)
{
    LcdColorLut lut;
    LcdColorSettings s;
    s.mode = mode;
    s.strength = strength;
    s.wide_gamut = wide;
    // The builder returns the pointer it was given. EXPECT is needed here because gtest's ASSERT
    // macros only work in functions returning void.
    EXPECT_EQ(gba::lcd_color_lut_build(&lut, s), &lut);
    return lut;
}

TEST(LcdColour, ModeNamesAreMatchedExactly)
{
    const struct {
        std::string name;
        bool ok;
        int32_t mode;
    } cases[] = {
        {"raw", true, 0},     {"unlit", true, 1},      {"frontlit", true, 2},  {"backlit", true, 3},
        {"classic", true, 4}, {"Raw", false, 0},       {"FRONTLIT", false, 0}, {"raw ", false, 0},
        {" raw", false, 0},   {"", false, 0},          {"ra", false, 0},       {"classical", false, 0},
        {"lit", false, 0},    {"backlit\n", false, 0},
    };
    for (const auto& c : cases) {
        // 77 is no valid mode, so finding it afterwards proves that a rejected name leaves the
        // output untouched.
        int32_t mode = 77;
        EXPECT_EQ(gba::lcd_color_mode_from_name(c.name, &mode), c.ok) << '"' << c.name << '"';
        EXPECT_EQ(mode, c.ok ? c.mode : 77) << '"' << c.name << '"';
    }
    // Pointer-and-length form: only the given length counts.
    int32_t mode = 77;
    EXPECT_TRUE(gba::lcd_color_mode_from_name("unlit-extra", 5, &mode));
    EXPECT_EQ(mode, 1);
    // A null name is refused even with a nonzero length, and mode keeps the 1 from the call above.
    EXPECT_FALSE(gba::lcd_color_mode_from_name(nullptr, 3, &mode));
    EXPECT_EQ(mode, 1);
}

TEST(LcdColour, RawBuildsNoTable)
{
    // Starts from a real table so that the rebuild below has something to drop; a fresh object
    // could not show that stale data is cleared.
    LcdColorLut lut = build(4);
    ASSERT_NE(lut.table, nullptr);
    EXPECT_EQ(lut.identity, 0);
    // Default-constructed settings select raw, so no field is set here.
    LcdColorSettings raw;
    gba::lcd_color_lut_build(&lut, raw);  // replaces the earlier table
    EXPECT_EQ(lut.table, nullptr);
    EXPECT_EQ(lut.identity, 1);
    LcdColorLut odd = build(9);  // never produced by the name parser: treated as raw
    EXPECT_EQ(odd.table, nullptr);
    EXPECT_EQ(odd.identity, 1);
}

// One expected table entry: r, g and b are 5-bit inputs (0-31), while expected holds 8-bit output
// channels.
struct Reference {
    const char* name;
    int32_t mode;
    double strength;
    int32_t wide;
    uint32_t r, g, b;
    Rgb expected;
};

TEST(LcdColour, ReferenceColours)
{
    // The last case has no fixed colour: it builds a second table at strength 1.0 and expects
    // strength 5.0 to give the same entry.
    const Reference cases[] = {
        {"classic black", 4, -1, 0, 0, 0, 0, {0, 0, 0}},
        {"classic white", 4, -1, 0, 31, 31, 31, {252, 238, 242}},
        {"classic red", 4, -1, 0, 31, 0, 0, {232, 53, 111}},
        {"classic blue", 4, -1, 0, 0, 0, 31, {0, 88, 217}},
        {"classic grey", 4, -1, 0, 16, 16, 16, {76, 72, 73}},
        {"backlit black", 3, -1, 0, 0, 0, 0, {7, 7, 7}},
        {"backlit white", 3, -1, 0, 31, 31, 31, {248, 248, 248}},
        {"backlit red", 3, -1, 0, 31, 0, 0, {243, 50, 10}},
        {"backlit green", 3, -1, 0, 0, 31, 0, {91, 235, 7}},
        {"backlit mixed", 3, -1, 0, 16, 8, 24, {117, 86, 195}},
        {"backlit red, wide gamut", 3, -1, 1, 31, 0, 0, {224, 70, 39}},
        {"frontlit black", 2, -1, 0, 0, 0, 0, {48, 48, 48}},
        {"frontlit white", 2, -1, 0, 31, 31, 31, {245, 245, 245}},
        {"frontlit red", 2, -1, 0, 31, 0, 0, {235, 96, 113}},
        {"frontlit mixed", 2, -1, 0, 16, 8, 24, {108, 120, 169}},
        {"frontlit grey, strength 0", 2, 0, 0, 16, 16, 16, {133, 133, 133}},
        {"unlit black", 1, -1, 0, 0, 0, 0, {66, 66, 66}},
        {"unlit white", 1, -1, 0, 31, 31, 31, {245, 245, 245}},
        {"unlit red", 1, -1, 0, 31, 0, 0, {236, 105, 120}},
        {"unlit green", 1, -1, 0, 0, 31, 0, {129, 206, 117}},
        {"unlit mixed", 1, -1, 0, 16, 8, 24, {92, 112, 155}},
        {"unlit red, wide gamut", 1, -1, 1, 31, 0, 0, {220, 113, 122}},
        {"unlit grey, strength 0", 1, 0, 0, 16, 16, 16, {138, 138, 138}},
        {"unlit grey, strength above 1 acts as 1", 1, 5.0, 0, 16, 16, 16, entry(build(1, 1.0), 16, 16, 16)},
    };
    for (const Reference& c : cases) {
        const LcdColorLut lut = build(c.mode, c.strength, c.wide);
        // Must stop the test on failure, since entry() would otherwise read through a null table.
        ASSERT_NE(lut.table, nullptr) << c.name;
        EXPECT_EQ(lut.identity, 0) << c.name;
        // The match is exact, so even a rounding change of one step in a channel fails.
        EXPECT_EQ(entry(lut, c.r, c.g, c.b), c.expected) << c.name;
    }
}

// White is preserved when each row sums to 1: an input with r = g = b = v then yields v in every
// output channel.
TEST(LcdColour, ConversionMatricesPreserveWhite)
{
    for (int32_t mode : {1, 2, 3}) {
        for (int32_t wide : {0, 1}) {
            LcdColorSettings s;
            s.mode = mode;
            s.wide_gamut = wide;
            double m[3][3];
            // On failure m may be left unset, so the row sums must not be read.
            ASSERT_TRUE(gba::lcd_color_conversion_matrix(s, m));
            for (int row = 0; row < 3; ++row)
                EXPECT_NEAR(m[row][0] + m[row][1] + m[row][2], 1.0, 1e-9) << mode << "/" << wide << " row " << row;
        }
    }
    LcdColorSettings classic;
    classic.mode = 4;
    double m[3][3];
    // The classic model has no conversion matrix, and the call reports that by returning false.
    EXPECT_FALSE(gba::lcd_color_conversion_matrix(classic, m));
}

TEST(LcdColour, ApplyUsesTheTopFiveBitsOfEachChannel)
{
    const LcdColorLut lut = build(4);
    // Five pixels in one row. The low three bits are dropped: 7 becomes 0, 8 becomes 1, 16 becomes
    // 2 and 255 becomes 31, so the first pixel maps to black and the last to entry (1, 2, 31).
    const std::vector<uint8_t> src = {7, 7, 7, 0, 0, 0, 255, 0, 0, 0, 0, 255, 8, 16, 255};
    std::vector<uint8_t> dst(src.size(), 0xEE);
    gba::lcd_color_apply(lut, src.data(), dst.data(), 5, 1);
    EXPECT_EQ((Rgb{dst[0], dst[1], dst[2]}), (Rgb{0, 0, 0}));
    EXPECT_EQ((Rgb{dst[3], dst[4], dst[5]}), (Rgb{0, 0, 0}));
    EXPECT_EQ((Rgb{dst[6], dst[7], dst[8]}), (Rgb{232, 53, 111})) << "red is index bits 0-4";
    EXPECT_EQ((Rgb{dst[9], dst[10], dst[11]}), (Rgb{0, 88, 217})) << "blue is index bits 10-14";
    EXPECT_EQ((Rgb{dst[12], dst[13], dst[14]}), entry(lut, 1, 2, 31));

    // In place, over a 2 x 2 frame.
    std::vector<uint8_t> frame = {255, 255, 255, 0, 0, 0, 255, 255, 255, 7, 7, 7};
    gba::lcd_color_apply(lut, frame.data(), frame.data(), 2, 2);
    EXPECT_EQ((std::vector<uint8_t>{252, 238, 242, 0, 0, 0, 252, 238, 242, 0, 0, 0}), frame);

    // Nothing is written for an empty frame.
    std::vector<uint8_t> untouched(6, 0xEE);
    // Width and height must each be checked: -2 times -3 is a positive 6, so testing only the
    // product would accept that frame and write 18 bytes into a 6-byte buffer.
    for (auto wh : {std::pair{0, 2}, std::pair{2, 0}, std::pair{-1, 2}, std::pair{-2, -3}})
        gba::lcd_color_apply(lut, src.data(), untouched.data(), wh.first, wh.second);
    EXPECT_EQ(untouched, std::vector<uint8_t>(6, 0xEE));
}

TEST(LcdColour, RawTableCopiesTheFrame)
{
    LcdColorLut raw = build(0);
    std::vector<uint8_t> src(4 * 3 * 3);
    // Over these 36 bytes the pattern never repeats and never hits 0, so a skipped or misplaced
    // byte shows up against the zero-filled destination.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 1);
    std::vector<uint8_t> dst(src.size(), 0);
    gba::lcd_color_apply(raw, src.data(), dst.data(), 4, 3);
    EXPECT_EQ(dst, src);
    gba::lcd_color_apply(&raw, src.data(), src.data(), 4, 3);  // same buffer: nothing to do
    // dst still holds the earlier copy, so it serves as the reference for src being unchanged.
    EXPECT_EQ(dst, src);

    // Overlapping source and destination are moved, not smeared.
    std::vector<uint8_t> buf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
    // Source and destination overlap by six bytes. A plain forward byte copy would overwrite 4, 5,
    // 6 before reading them and repeat 1, 2, 3 to the end.
    gba::lcd_color_apply(raw, buf.data(), buf.data() + 3, 3, 1);
    EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    std::vector<uint8_t> none(6, 0xEE);
    // The copying path has its own empty-frame case: zero width writes nothing, whatever the
    // height.
    gba::lcd_color_apply(raw, src.data(), none.data(), 0, 5);
    EXPECT_EQ(none, std::vector<uint8_t>(6, 0xEE));
}

}  // namespace
