// The in-game menu patches on a synthetic ROM image: menu scripts of the
// shapes the patches check, the pause-to-title flow through the hooks, and
// the hook mask. Cases that run menu_patch_update use the process-wide patch
// state and need a process of their own.
#include "shell/menu_patches.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hardware/ppu/ppu.h"
#include "runtime/heal/mod_hooks.h"
#include "session/loop/audio_resampler.h"
#include "session/loop/frame_hooks.h"
#include "shell/mods.h"
#include "shell/settings.h"
#include "shell/widescreen.h"
#include "shell_bus.h"

namespace {

using shell_test::ShellBus;
using Bytes = std::vector<uint8_t>;

// 8 MiB puts the end of the image at 0x800000. The three source scripts below lie far from the
// rebuilt ones, which start at 0x7F3800, so an installed script cannot overwrite its own source.
// These are offsets into the image; the guest address of each is 0x08000000 higher.
constexpr uint32_t kRomSize = 8u << 20;
constexpr uint32_t kConfigAt = 0x100000;
constexpr uint32_t kPauseAt = 0x110000;
constexpr uint32_t kPromptAt = 0x120000;
constexpr uint32_t kLr = 0x0809D301;  // inside the CONFIG menu's code, Thumb bit set

// Shift-JIS full-width forms, written out: "Ａ" is 82 60, "ａ" 82 81, "０" 82 4F.
Bytes sjis(const std::string& text)
{
    // The encoder appends to the vector it is given, so starting from an empty one yields just the
    // row's bytes, two for each character.
    Bytes out;
    korvs::sjis_encode_row(out, text);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    // Parts are joined in the order given and may be empty. The result is a fresh vector, so a
    // caller may pass the vector it is about to assign to, as expected_config does with its own
    // script.
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes slice(const Bytes& bytes, size_t from, size_t to)
{
    // The range is half open, so slice(s, 17, 24) yields 7 bytes. Nothing checks the bounds: from
    // must not exceed to, and to must not exceed the size, or the iterators leave the vector.
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// CONFIG script: header (window layout at 3 and 5), two text lines, double zero, more.
const Bytes kConfig = {1, 1, 2, 7, 4, 6, 0x30, 0x31, 0x32, 0x82, 0x60, 10, 0x82, 0x61, 0, 0, 0x55, 0x66};
// 16 counts the bytes up to and including the double zero at 14 and 15. The two bytes after it,
// 0x55 and 0x66, are outside the script and must not turn up in a rebuilt one.
constexpr size_t kConfigTemplate = 16;

// A pause script of the accepted shape, 416 bytes long, with 16 more behind it that a correct
// rebuild leaves out.
Bytes pause_script()
{
    Bytes s(416 + 16);
    // Setting bit 0 makes every filler byte odd, so none can be a zero or a line break (10) by
    // accident. The zeros at 22 and 40 set below are then the only ones in the script, which lets
    // a test remove the text's end by changing one byte.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>((i * 7) | 1);
    s[0] = 1;
    s[5] = 20;
    s[7] = 1;
    s[14] = 1;
    s[21] = 5;
    s[22] = 0;
    s[40] = 0;  // end of the rows' text
    return s;
}

// Save prompt with its text at 11 (s[11] != 4): six text bytes, zero, 8, four bytes, zero.
Bytes prompt_script()
{
    return {1,    3,    0x20, 0x21, 0x22, 0x23, 0x24, 5,    3,    1,    1, 0x82, 0x60,
            0x82, 0x61, 0x82, 0x62, 0,    8,    0x11, 0x12, 0x13, 0x14, 0, 0x77, 0x78};
}

// Each of the seven literals gets a different value, so a restore that mixes up two of them is
// noticed. Literal 0 points at the save prompt; literal 3, for example, is 0x08130030.
uint32_t literal_value(int i)
{
    return i == 0 ? 0x08000000 + kPromptAt : 0x08130000 + 0x10 * i;
}

// A ROM image with what the patches look for: the CONFIG script and its two equal pointers, the
// pause script and its pointer, the save prompt and the seven save-flow literals. Tests spoil
// single bytes or words after construction and before the first menu_patch_update, because the
// patches are tried once.
class MenuImage : public ShellBus {
public:
    explicit MenuImage(size_t size = kRomSize) : ShellBus(size)
    {
        rom_bytes(kConfigAt, kConfig);
        rom_word(korvs::kConfigPointer, 0x08000000 + kConfigAt);
        rom_word(korvs::kConfigPointerCopy, 0x08000000 + kConfigAt);
        rom_bytes(kPauseAt, pause_script());
        rom_word(korvs::kPausePointer, 0x08000000 + kPauseAt);
        rom_bytes(kPromptAt, prompt_script());
        // The literal table holds guest addresses while rom_word takes an image offset, hence the
        // subtraction. The pointer constants above are offsets already.
        for (int i = 0; i < 7; ++i) rom_word(korvs::kSaveFlowLiterals[i] - 0x08000000, literal_value(i));
    }
};

// Builds the CONFIG script the patch should write: the source without its double zero, each row
// behind a line break (10), then the double zero again. The rows are the shell's own; the two text
// lines of the source stay in front of them.
Bytes expected_config(const std::vector<std::string>& rows, int mods)
{
    Bytes script = slice(kConfig, 0, kConfigTemplate - 2);
    // Byte 5 grows by two for each line: 6 for the source's two lines, 12 with three shell rows,
    // 14 with one mod row. Byte 3 shrinks by two for each mod but is capped at 7, so no mods give
    // min(8, 7) = 7 and one mod gives 6.
    script[5] = static_cast<uint8_t>(12 + 2 * mods);
    script[3] = static_cast<uint8_t>(std::min(8 - 2 * mods, 7));
    for (const std::string& row : rows) script = concat({script, {10}, sjis(row)});
    return concat({script, {0, 0}});
}

Bytes expected_pause()
{
    const Bytes s = pause_script();
    // The new line goes in front of the zero at 40, so that zero moves to 51 and still ends the
    // text. A line break and the five letters of "Title" add 11 bytes, making 427. The letters are
    // spelled out as bytes, so this expectation does not depend on the encoder.
    return concat(
        {slice(s, 0, 40), {10, 0x82, 0x73, 0x82, 0x89, 0x82, 0x94, 0x82, 0x8C, 0x82, 0x85}, slice(s, 40, 416)});
}

Bytes expected_prompt()
{
    Bytes s = prompt_script();
    // The first 11 bytes come from the source, except that bytes 2 and 4 get fixed values whatever
    // the source has there. The old text, bytes 11 to 16, is replaced by 16 characters in 32
    // bytes, and the seven bytes from the zero at 17 to the zero at 23 follow, 50 in all.
    Bytes head = slice(s, 0, 11);
    head[2] = 6;
    head[4] = 18;
    return concat({head, sjis("Return to title?"), slice(s, 17, 24)});
}

void fresh_settings()
{
    // With no settings file the rows start from the defaults the tests expect: widescreen on, FPS
    // counter off, battle speed 1.5x. The result is ignored because the file may not exist yet.
    // Tests call this before their first update.
    std::remove(korvs::settings_path().c_str());
}

// ---- Pure pieces ----------------------------------------------------------------

TEST(SjisEncodeRow, FullWidthForms)
{
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"A", {0x82, 0x60}},
        {"Z", {0x82, 0x79}},
        {"a", {0x82, 0x81}},
        {"z", {0x82, 0x9A}},
        {"0", {0x82, 0x4F}},
        {"9", {0x82, 0x58}},
        {".:?", {0x81, 0x44, 0x81, 0x46, 0x81, 0x48}},
        {" -!x", {0x81, 0x40, 0x81, 0x40, 0x81, 0x40, 0x82, 0x98}},
        {"", {}},
    };
    // Letters and digits are counted from their base code, so "Z" is 0x60 + 25 = 0x79. The cases
    // also pin down that "-" and "!" come out as 81 40, the same full-width space as " ", and that
    // an empty text adds nothing.
    for (const auto& c : cases) {
        Bytes out = {0xEE};  // appends
        korvs::sjis_encode_row(out, c.text);
        EXPECT_EQ(out, concat({{0xEE}, c.bytes})) << c.text;
    }
}

TEST(ReturnToTitleScript, BuildsFromTheSavePrompt)
{
    EXPECT_EQ(korvs::return_to_title_script_build(prompt_script()), expected_prompt());

    // s[11] == 4: the text starts at 13.
    Bytes at13 = {1, 3, 0, 0, 0, 0, 0, 5, 3, 1, 1, 4, 0x44, 0x82, 0x60, 0, 8, 0xA, 0xB, 0xC, 0xD, 0};
    // With a 4 at byte 11, the bytes 4 and 0x44 belong to the part that is kept, so the head is 13
    // bytes long. The text ends at the zero at 15, and the tail is again seven bytes, 15 to 21.
    Bytes head = slice(at13, 0, 13);
    head[2] = 6;
    head[4] = 18;
    EXPECT_EQ(korvs::return_to_title_script_build(at13), concat({head, sjis("Return to title?"), slice(at13, 15, 22)}));
}

TEST(ReturnToTitleScript, RejectsOtherShapes)
{
    const struct {
        const char* name;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"byte 0", [](Bytes& s) { s[0] = 2; }},
        {"byte 1", [](Bytes& s) { s[1] = 1; }},
        {"byte 7", [](Bytes& s) { s[7] = 4; }},
        {"byte 8", [](Bytes& s) { s[8] = 2; }},
        {"byte 9", [](Bytes& s) { s[9] = 0; }},
        {"byte 10", [](Bytes& s) { s[10] = 0; }},
        {"no 8 after the text", [](Bytes& s) { s[18] = 9; }},
        {"no zero six after the text", [](Bytes& s) { s[23] = 1; }},
        {"cut before the end", [](Bytes& s) { s.resize(23); }},
        {"text runs past 53 bytes",
         [](Bytes& s) {
             // The zero sits at 11 + 53 = 64, with the 8 and the second zero at the right distance
             // behind it. The text's length is thus the sole reason to refuse this script.
             s.assign(80, 0x82);
             s[0] = 1, s[1] = 3, s[7] = 5, s[8] = 3, s[9] = 1, s[10] = 1, s[11] = 0x60;
             s[64] = 0, s[65] = 8, s[70] = 0;
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from a new valid script and spoils one thing, so a failure points at
        // one check. A refused script is reported as an empty vector.
        Bytes s = prompt_script();
        c.change(s);
        EXPECT_TRUE(korvs::return_to_title_script_build(s).empty()) << c.name;
    }
    // The longest text that still ends in time: the zero at 11 + 52.
    Bytes longest(80, 0x82);
    longest[0] = 1, longest[1] = 3, longest[7] = 5, longest[8] = 3, longest[9] = 1, longest[10] = 1;
    longest[11] = 0x60;
    // The closing bytes keep their distance from the text's zero at 63: the 8 at 64 and the last
    // zero at 63 + 6 = 69. The result is as long as for the short prompt, since the old text is
    // replaced whatever its length.
    longest[63] = 0, longest[64] = 8, longest[69] = 0;
    EXPECT_EQ(korvs::return_to_title_script_build(longest).size(), 11u + 32u + 7u);
}

TEST(PauseTitleRow, AddsTheRowAsTheLastLine)
{
    EXPECT_EQ(korvs::pause_title_row_build(pause_script()), expected_pause());
    const struct {
        const char* name;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"byte 0", [](Bytes& s) { s[0] = 0; }},
        {"byte 7", [](Bytes& s) { s[7] = 2; }},
        {"byte 14", [](Bytes& s) { s[14] = 2; }},
        {"byte 21", [](Bytes& s) { s[21] = 4; }},
        {"byte 22", [](Bytes& s) { s[22] = 1; }},
        {"no zero up to 255", [](Bytes& s) { s[40] = 3; }},
        {"shorter than 416 bytes", [](Bytes& s) { s.resize(415); }},
    };
    // Overwriting byte 40 leaves no zero after byte 22, because all the filler is odd. 415 bytes
    // is one short of the length the builder copies.
    for (const auto& c : cases) {
        Bytes s = pause_script();
        c.change(s);
        EXPECT_TRUE(korvs::pause_title_row_build(s).empty()) << c.name;
    }
}

// ---- Installation (one process per case) ------------------------------------------

TEST(MenuPatch, InstallsTheRowsAndThePauseTitle)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    MenuImage image;
    // Taken after the fixture has filled the image, so a higher count later can come from the
    // patches alone.
    const uint64_t writes = image.bus->rom_write_count;
    testing::internal::CaptureStderr();
    korvs::menu_patch_update();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const Bytes config = expected_config({"Widescreen: ON", "FPS counter: OFF", "Battle speed: 1.5x"}, 0);
    EXPECT_EQ(slice(image.rom, korvs::kConfigScript, korvs::kConfigScript + config.size()), config);
    EXPECT_EQ(image.rom_word(korvs::kConfigPointer), 0x087F4000u);
    EXPECT_EQ(image.rom_word(korvs::kConfigPointerCopy), 0x087F4000u);
    const Bytes prompt = expected_prompt();
    EXPECT_EQ(slice(image.rom, korvs::kPromptScript, korvs::kPromptScript + prompt.size()), prompt);
    EXPECT_EQ(image.rom[korvs::kEmptyScript], 0);
    const Bytes pause = expected_pause();
    EXPECT_EQ(slice(image.rom, korvs::kPauseScript, korvs::kPauseScript + pause.size()), pause);
    EXPECT_EQ(image.rom_word(korvs::kPausePointer), 0x087F3A00u);
    // The sources and the save-flow literals are left as they were.
    EXPECT_EQ(slice(image.rom, kConfigAt, kConfigAt + kConfig.size()), kConfig);
    // Installing prepares the prompt and the empty script but does not yet connect them to the
    // save flow. The literals change when the pause menu's Title row is chosen, so until then a
    // normal save runs the game's own code.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(image.rom_word(korvs::kSaveFlowLiterals[i] - 0x08000000), literal_value(i));
    EXPECT_GT(image.bus->rom_write_count, writes);  // through the bus's patch path

    // Tried once: a later frame with other scripts changes nothing.
    const Bytes before = image.rom;
    korvs::menu_patch_update();
    EXPECT_EQ(image.rom, before);
}

// The registry takes plain function pointers, so the state of the test mod has to be a global. A
// test can also change it directly, without the setter, to imitate a change from elsewhere.
bool test_mod_on = false;
bool test_mod_available()
{
    return true;
}
bool test_mod_enabled()
{
    return test_mod_on;
}
void test_mod_set(bool on)
{
    test_mod_on = on;
}

TEST(MenuPatch, ModRowsFollowTheRegistryAndAnyChange)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    // The mod is registered before the first update, so the first build of the CONFIG script
    // already has a fourth shell row.
    korvs::mod_registry_add({"test_mod", "Test mod", test_mod_available, test_mod_enabled, test_mod_set});
    MenuImage image;
    korvs::menu_patch_update();
    Bytes config =
        expected_config({"Widescreen: ON", "FPS counter: OFF", "Battle speed: 1.5x", "Mod: Test mod: OFF"}, 1);
    EXPECT_EQ(config[5], 14);
    EXPECT_EQ(config[3], 6);
    EXPECT_EQ(slice(image.rom, korvs::kConfigScript, korvs::kConfigScript + config.size()), config);

    // Changes made elsewhere (a hotkey, the mod itself) show at the next frame.
    test_mod_on = true;
    korvs::settings_set_fps_counter(true);
    korvs::menu_patch_update();
    config = expected_config({"Widescreen: ON", "FPS counter: ON", "Battle speed: 1.5x", "Mod: Test mod: ON"}, 1);
    // "ON" is one character shorter than "OFF", so with two options switched the new script is
    // four bytes shorter than the last. The comparison covers the new length, up to the double
    // zero, and says nothing about what is left behind it.
    EXPECT_EQ(slice(image.rom, korvs::kConfigScript, korvs::kConfigScript + config.size()), config);
}

// One way to spoil the image, the exact line expected on stderr, and whether the CONFIG rows
// should still be installed. The pause part is expected to be left out in each case.
struct ShapeCase {
    const char* name;
    size_t rom_size;
    std::function<void(MenuImage&)> change;
    const char* message;
    bool config_installed;
};

// These strings must be defined before kShapeCases, which stores their c_str() pointers. Within
// one source file globals are initialised in order of definition, so the pointers are valid by
// then.
const std::string kConfigLine = "[korvs] CONFIG script not as expected; extra rows not installed\n";
const std::string kPauseLine = "[korvs] pause script not as expected; pause Title row disabled\n";
const std::string kScriptsLine = "[korvs] pause/save scripts not as expected; pause Title row disabled\n";

// The two patches fail separately. A bad CONFIG script leaves the whole image unchanged, pause
// menu included, while a bad pause script, save prompt or save-flow literal still lets the CONFIG
// rows in. ImageTooSmallForTheRows leaves 16 bytes from 0x7F4000 to the end, far less than the
// rows need.
const ShapeCase kShapeCases[] = {
    {"ConfigByte5", kRomSize, [](MenuImage& m) { m.rom[kConfigAt + 5] = 7; }, kConfigLine.c_str(), false},
    {"ConfigByte1", kRomSize, [](MenuImage& m) { m.rom[kConfigAt + 1] = 2; }, kConfigLine.c_str(), false},
    {"ConfigCopyDiffers", kRomSize, [](MenuImage& m) { m.rom_word(korvs::kConfigPointerCopy, 0x08100004); },
     kConfigLine.c_str(), false},
    {"ConfigPointerBelowRom", kRomSize,
     [](MenuImage& m) {
         // Both pointers get the same bad value. If one of them kept its old value, the check that
         // they agree would fail first and the range check would go untested.
         m.rom_word(korvs::kConfigPointer, 0x07100000);
         m.rom_word(korvs::kConfigPointerCopy, 0x07100000);
     },
     kConfigLine.c_str(), false},
    {"ConfigPointerAtTheEnd", kRomSize,
     [](MenuImage& m) {
         // 0x087FFF00 is inside the image but has just 256 bytes after it. The case shows that a
         // start address within the ROM is not enough.
         m.rom_word(korvs::kConfigPointer, 0x08000000 + kRomSize - 0x100);
         m.rom_word(korvs::kConfigPointerCopy, 0x08000000 + kRomSize - 0x100);
     },
     kConfigLine.c_str(), false},
    {"ConfigSingleZero", kRomSize, [](MenuImage& m) { m.rom[kConfigAt + 15] = 0x44; }, kConfigLine.c_str(), false},
    {"ConfigNoZeroBy191", kRomSize,
     [](MenuImage& m) {
         // Filling from 9, the first text byte, also overwrites the double zero at 14 and 15, so
         // the search for the end of the text finds nothing within its limit.
         for (uint32_t i = 9; i < 200; ++i) m.rom[kConfigAt + i] = 0x82;
     },
     kConfigLine.c_str(), false},
    // The rebuilt CONFIG script would not fit below the end of the image.
    {"ImageTooSmallForTheRows", 0x7F4010, [](MenuImage&) {}, kConfigLine.c_str(), false},
    {"SaveFlowLiteral3", kRomSize,
     [](MenuImage& m) { m.rom_word(korvs::kSaveFlowLiterals[3] - 0x08000000, 0x07FFFFFC); },
     "[korvs] save-flow literal 3 not as expected; pause Title row disabled\n", true},
    {"SaveFlowLiteral6PastTheEnd", kRomSize,
     [](MenuImage& m) { m.rom_word(korvs::kSaveFlowLiterals[6] - 0x08000000, 0x08000000 + kRomSize - 0x80); },
     "[korvs] save-flow literal 6 not as expected; pause Title row disabled\n", true},
    {"PauseByte5", kRomSize, [](MenuImage& m) { m.rom[kPauseAt + 5] = 21; }, kPauseLine.c_str(), true},
    {"PausePointerNearTheEnd", kRomSize,
     [](MenuImage& m) { m.rom_word(korvs::kPausePointer, 0x08000000 + kRomSize - 0x200); }, kPauseLine.c_str(), true},
    {"PauseRowsShape", kRomSize, [](MenuImage& m) { m.rom[kPauseAt + 21] = 4; }, kScriptsLine.c_str(), true},
    {"SavePromptShape", kRomSize, [](MenuImage& m) { m.rom[kPromptAt + 8] = 2; }, kScriptsLine.c_str(), true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ShapeCase. Failures then show the case's name in place of a dump of the struct's bytes.
void PrintTo(const ShapeCase& c, std::ostream* os)
{
    *os << c.name;
}

class MenuShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(MenuShapeTest, LeavesThatPatchOut)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    const ShapeCase& c = GetParam();
    MenuImage image(c.rom_size);
    c.change(image);
    const Bytes before = image.rom;
    testing::internal::CaptureStderr();
    korvs::menu_patch_update();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    const korvs::MenuPatchStatus status = korvs::menu_patch_status();
    // patched means that the one attempt has been made, not that it succeeded. The two installed
    // flags tell the result.
    EXPECT_TRUE(status.patched);
    EXPECT_EQ(status.config_rows_installed, c.config_installed);
    EXPECT_FALSE(status.pause_installed);
    if (!c.config_installed) {
        EXPECT_TRUE(image.rom == before);
        return;
    }
    // Only the CONFIG script and its two pointers changed.
    Bytes expected = before;
    const Bytes config = expected_config({"Widescreen: ON", "FPS counter: OFF", "Battle speed: 1.5x"}, 0);
    std::copy(config.begin(), config.end(), expected.begin() + korvs::kConfigScript);
    for (const uint32_t at : {korvs::kConfigPointer, korvs::kConfigPointerCopy})
        for (int b = 0; b < 4; ++b) expected[at + b] = static_cast<uint8_t>(0x087F4000u >> (8 * b));
    EXPECT_TRUE(image.rom == expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MenuShapeTest, ::testing::ValuesIn(kShapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MenuPatch, NoMenuPatchSwitchLeavesTheImage)
{
    REQUIRE_OWN_PROCESS();
    setenv("KORVS_NO_MENU_PATCH", "", 1);
    MenuImage image;
    const Bytes before = image.rom;
    korvs::menu_patch_update();
    korvs::menu_patch_update();
    EXPECT_TRUE(image.rom == before);
    // The switch counts as a finished attempt: patched is true although nothing was written, and
    // the second call above does not try again.
    EXPECT_TRUE(korvs::menu_patch_status().patched);
    EXPECT_FALSE(korvs::menu_patch_status().config_rows_installed);
}

TEST(MenuPatch, WaitsForAReachableImage)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    MenuImage image;
    runtime_set_active_bus(nullptr);
    korvs::menu_patch_update();
    // Without a bus the attempt is not used up. patched stays false, and the next update that can
    // reach an image still installs both parts.
    EXPECT_FALSE(korvs::menu_patch_status().patched);
    runtime_set_active_bus(image.bus.get());
    korvs::menu_patch_update();
    EXPECT_TRUE(korvs::menu_patch_status().config_rows_installed);
    EXPECT_TRUE(korvs::menu_patch_status().pause_installed);
}

// ---- The hook mask (read once per process) -----------------------------------------

struct MaskCase {
    const char* name;
    const char* value;  // null: unset
    bool enabled[4];
};

// The number's prefix sets its base. "012" is octal and means 10, binary 1010, so hooks 1 and 3
// are on; read as decimal 12 it would be 1100 and enable hooks 2 and 3, as "0xC" does.
const MaskCase kMaskCases[] = {
    {"Unset", nullptr, {true, true, true, true}}, {"Decimal1", "1", {true, false, false, false}},
    {"Hex1", "0x1", {true, false, false, false}}, {"Octal12", "012", {false, true, false, true}},
    {"Zero", "0", {false, false, false, false}},  {"Hex0C", "0xC", {false, false, true, true}},
};

void PrintTo(const MaskCase& c, std::ostream* os)
{
    *os << c.name;
}

class HookMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(HookMaskTest, EnablesTheHooksEveryFrame)
{
    REQUIRE_OWN_PROCESS();
    const MaskCase& c = GetParam();
    if (c.value != nullptr)
        setenv("KORVS_HOOK_MASK", c.value, 1);
    else
        unsetenv("KORVS_HOOK_MASK");
    // Registered before main, disabled, Thumb, at the game's entries.
    const struct {
        const char* name;
        uint32_t pc;
    } hooks[4] = {{"korvs.config-rows", 0x0809CED8},
                  {"korvs.title-menuscript", 0x08098BB4},
                  {"korvs.title-write", 0x08094098},
                  {"korvs.title-song", 0x08092E84}};
    for (const auto& hook : hooks) {
        bool found = false;
        // The name is tested for null before a std::string is made from it, since constructing one
        // from a null pointer is undefined.
        for (const GbaModHook& record : g_gba_mod_hooks)
            if (record.name != nullptr && std::string(record.name) == hook.name) {
                found = record.pc == hook.pc && record.thumb == 1;
                EXPECT_EQ(record.enabled, 0) << hook.name;
            }
        EXPECT_TRUE(found) << hook.name;
    }
    korvs::menu_patch_update();  // no image yet: the mask applies all the same
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gba_mod_is_enabled(hooks[i].name), c.enabled[i]) << hooks[i].name;
    // Read once: a later change of the variable does not count, and every
    // frame sets the hooks again.
    setenv("KORVS_HOOK_MASK", "0xF", 1);
    for (const auto& hook : hooks) gba_mod_set_enabled(hook.name, true);
    korvs::menu_patch_update();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gba_mod_is_enabled(hooks[i].name), c.enabled[i]) << hooks[i].name;
}

INSTANTIATE_TEST_SUITE_P(Masks, HookMaskTest, ::testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The CONFIG row hook ------------------------------------------------------------

GuestCpuState cpu_with_lr(uint32_t lr)
{
    // The CPU as it stands when the hook is entered: R14 holds the caller's return address, R15
    // the hooked function's entry. The other registers are zero.
    GuestCpuState cpu{};
    cpu.R[14] = lr;
    cpu.R[15] = 0x0809CED8;
    return cpu;
}

Bytes config_now(const MenuImage& image, const Bytes& like)
{
    // like supplies just the length to read, so pass the script that is expected.
    return slice(image.rom, korvs::kConfigScript, korvs::kConfigScript + like.size());
}

TEST(ConfigRowHook, EachShellRowSwitchesItsOption)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    test_mod_on = false;
    korvs::mod_registry_add({"test_mod", "Test mod", test_mod_available, test_mod_enabled, test_mod_set});
    MenuImage image;
    korvs::menu_patch_update();

    // The steps build on each other, so every list shows the earlier changes too. Rows 0 and 1 are
    // the game's, 2 to 4 the shell's options, and 5 the first mod. The last step presses row 2
    // again to show that it switches back.
    const struct {
        uint8_t row;
        const char* rows[4];
    } steps[] = {
        {2, {"Widescreen: OFF", "FPS counter: OFF", "Battle speed: 1.5x", "Mod: Test mod: OFF"}},
        {3, {"Widescreen: OFF", "FPS counter: ON", "Battle speed: 1.5x", "Mod: Test mod: OFF"}},
        {4, {"Widescreen: OFF", "FPS counter: ON", "Battle speed: 1.75x", "Mod: Test mod: OFF"}},
        {5, {"Widescreen: OFF", "FPS counter: ON", "Battle speed: 1.75x", "Mod: Test mod: ON"}},
        {2, {"Widescreen: ON", "FPS counter: ON", "Battle speed: 1.75x", "Mod: Test mod: ON"}},
    };
    for (const auto& step : steps) {
        image.put8(korvs::kConfigRowByte, step.row);
        GuestCpuState cpu = cpu_with_lr(kLr);
        // A result of 1 means the hook has dealt with the call: R15 is set to the return address
        // without its Thumb bit, so the game's function is skipped. No menu_patch_update runs
        // before the comparison below, so the hook itself must rewrite the script.
        EXPECT_EQ(korvs::hook_config_rows(0x0809CED8, 1, &cpu), 1) << int{step.row};
        EXPECT_EQ(cpu.R[15], kLr & ~1u);
        const Bytes config = expected_config({step.rows[0], step.rows[1], step.rows[2], step.rows[3]}, 1);
        EXPECT_EQ(config_now(image, config), config) << int{step.row};
    }
    EXPECT_TRUE(korvs::settings_widescreen());
    EXPECT_TRUE(korvs::settings_fps_counter());
    EXPECT_DOUBLE_EQ(korvs::settings_battle_speed(), 1.75);
    EXPECT_TRUE(test_mod_on);

    // The game's own rows, rows past the list and other callers are left alone.
    const Bytes before = image.rom;
    // Row 6 is the first one past the four shell rows. 0x0809D287 and 0x0809D5F4 lie just outside
    // the accepted caller range, 0x0809D288 to 0x0809D5F3, so a valid row alone is not enough.
    const struct {
        uint8_t row;
        uint32_t lr;
    } untouched[] = {{0, kLr}, {1, kLr}, {6, kLr}, {200, kLr}, {2, 0x0809D287}, {2, 0x0809D5F4}, {3, 0x08001001}};
    for (const auto& c : untouched) {
        image.put8(korvs::kConfigRowByte, c.row);
        GuestCpuState cpu = cpu_with_lr(c.lr);
        EXPECT_EQ(korvs::hook_config_rows(0x0809CED8, 1, &cpu), 0) << int{c.row} << " " << std::hex << c.lr;
        EXPECT_EQ(cpu.R[15], 0x0809CED8u);
    }
    EXPECT_TRUE(image.rom == before);
    // The edges of the caller range count.
    for (const uint32_t lr : {0x0809D288u, 0x0809D5F3u}) {
        image.put8(korvs::kConfigRowByte, 3);
        GuestCpuState cpu = cpu_with_lr(lr);
        EXPECT_EQ(korvs::hook_config_rows(0x0809CED8, 1, &cpu), 1) << std::hex << lr;
        EXPECT_EQ(cpu.R[15], lr & ~1u);
    }
}

TEST(ConfigRowHook, BattleSpeedRowWrapsAfterThreeX)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    MenuImage image;
    korvs::menu_patch_update();
    korvs::settings_set_battle_speed(2.0);
    image.put8(korvs::kConfigRowByte, 4);
    // From 2.0 the next step is 3.0, then 1.0, then 1.25. Whole speeds keep one decimal in the
    // label, while 1.25 shows two.
    const struct {
        double speed;
        const char* label;
    } steps[] = {{3.0, "Battle speed: 3.0x"}, {1.0, "Battle speed: 1.0x"}, {1.25, "Battle speed: 1.25x"}};
    for (const auto& step : steps) {
        GuestCpuState cpu = cpu_with_lr(kLr);
        ASSERT_EQ(korvs::hook_config_rows(0x0809CED8, 1, &cpu), 1);
        EXPECT_DOUBLE_EQ(korvs::settings_battle_speed(), step.speed);
        const Bytes config = expected_config({"Widescreen: ON", "FPS counter: OFF", step.label}, 0);
        EXPECT_EQ(config_now(image, config), config) << step.label;
    }
    // Without mods, row 5 is past the list.
    image.put8(korvs::kConfigRowByte, 5);
    GuestCpuState cpu = cpu_with_lr(kLr);
    EXPECT_EQ(korvs::hook_config_rows(0x0809CED8, 1, &cpu), 0);
}

TEST(ConfigRowHook, DoesNothingWithoutTheRows)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    MenuImage image;
    image.rom[kConfigAt + 5] = 7;  // the CONFIG patch fails
    testing::internal::CaptureStderr();
    korvs::menu_patch_update();
    testing::internal::GetCapturedStderr();
    image.put8(korvs::kConfigRowByte, 2);
    GuestCpuState cpu = cpu_with_lr(kLr);
    // Row and caller are both valid here, so the hook declines purely because the rows are not
    // installed. Otherwise a row number the game uses itself could switch a setting nobody can
    // see.
    EXPECT_EQ(korvs::hook_config_rows(0x0809CED8, 1, &cpu), 0);
    EXPECT_TRUE(korvs::settings_widescreen());
}

// ---- Pause menu to title ------------------------------------------------------------

void expect_literals_redirected(const MenuImage& image, bool redirected)
{
    for (int i = 0; i < 7; ++i) {
        // While redirected, literal 0 points at the "Return to title?" prompt and the other six at
        // the empty script. Otherwise each has the fixture's own value back.
        const uint32_t want = !redirected ? literal_value(i) : i == 0 ? 0x087F3800u : 0x087F3880u;
        EXPECT_EQ(image.rom_word(korvs::kSaveFlowLiterals[i] - 0x08000000), want) << "literal " << i;
    }
}

// The moment the game's pause menu asks for the Save state with the Title row selected.
void enter_pause_title(MenuImage& image)
{
    // All three values are needed together: mode 4, pause state 9 and R4 = 0xA000. Arming changes
    // the state and R4, so a test that wants to arm again has to call this again.
    image.put32(korvs::kGameModeWord, 4);
    image.put8(korvs::kPauseStateByte, 9);
    g_cpu.R[4] = 0xA000;
}

TEST(ReturnToTitle, ConfirmedPromptGoesToTitleAndRestoresTheSaveFlow)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    MenuImage image;
    korvs::menu_patch_update();
    ASSERT_TRUE(korvs::menu_patch_status().pause_installed);

    // Not the trigger: another mode, state or R4.
    const struct {
        // Each entry differs from the trigger in one value, so each condition is shown to be
        // necessary.
        uint32_t mode;
        uint8_t state;
        uint32_t r4;
    } others[] = {{3, 9, 0xA000}, {4, 8, 0xA000}, {4, 9, 0x9000}};
    for (const auto& other : others) {
        image.put32(korvs::kGameModeWord, other.mode);
        image.put8(korvs::kPauseStateByte, other.state);
        g_cpu.R[4] = other.r4;
        korvs::menu_patch_update();
        EXPECT_FALSE(korvs::menu_patch_status().title_redirect_pending);
    }
    expect_literals_redirected(image, false);

    enter_pause_title(image);
    testing::internal::CaptureStdout();  // the menu log is off
    korvs::menu_patch_update();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(korvs::menu_patch_status().title_redirect_pending);
    // The update turns the request into the one for the Save state, 8 and 0x9000. Neither value
    // matches the trigger any more, so the next frame does not arm a second time.
    EXPECT_EQ(image.get8(korvs::kPauseStateByte), 8);
    EXPECT_EQ(g_cpu.R[4], 0x9000u);
    expect_literals_redirected(image, true);

    // The title song is held back while the redirect is pending.
    GuestCpuState song{};
    song.R[0] = 88;
    song.R[14] = 0x08050003;
    EXPECT_EQ(korvs::hook_title_song(0x08092E84, 1, &song), 1);
    EXPECT_EQ(song.R[15], 0x08050002u);
    song.R[0] = 87;
    EXPECT_EQ(korvs::hook_title_song(0x08092E84, 1, &song), 0);

    // The user confirms: the save block write becomes the switch to the title.
    image.put8(korvs::kTitleClearA, 0x5A);
    image.put8(korvs::kTitleClearB, 0xA5);
    GuestCpuState write{};
    write.R[0] = 0x1234;
    write.R[14] = 0x08060101;
    // The hook returns to the caller with R0 = 0 in place of running the save write, so nothing is
    // saved, and sets the game mode to 1.
    EXPECT_EQ(korvs::hook_title_write(0x08094098, 1, &write), 1);
    EXPECT_EQ(write.R[0], 0u);
    EXPECT_EQ(write.R[15], 0x08060100u);
    EXPECT_EQ(image.get32(korvs::kGameModeWord), 1u);
    EXPECT_EQ(image.get8(korvs::kTitleClearA), 0);
    EXPECT_EQ(image.get8(korvs::kTitleClearB), 0);
    EXPECT_TRUE(korvs::menu_patch_status().title_redirect_switched);

    // Once switched, running the pause script again does not disarm.
    GuestCpuState script{};
    script.R[0] = 0x087F3A00;
    EXPECT_EQ(korvs::hook_title_menuscript(0x08098BB4, 1, &script), 0);
    EXPECT_TRUE(korvs::menu_patch_status().title_redirect_pending);

    // Held for 120 frames after the switch, restored at the 121st.
    for (int frame = 1; frame <= 120; ++frame) korvs::menu_patch_update();
    expect_literals_redirected(image, true);
    korvs::menu_patch_update();
    expect_literals_redirected(image, false);
    EXPECT_FALSE(korvs::menu_patch_status().title_redirect_pending);
    EXPECT_FALSE(korvs::menu_patch_status().title_redirect_switched);

    // A later normal save is the game's own.
    write.R[14] = 0x08060101;
    // The earlier call moved R15 to the return address, so it is put back to the function's entry.
    // Left unchanged by the hook, it shows that the game's own write goes ahead.
    write.R[15] = 0x08094098;
    EXPECT_EQ(korvs::hook_title_write(0x08094098, 1, &write), 0);
    EXPECT_EQ(write.R[15], 0x08094098u);
    song.R[0] = 88;
    EXPECT_EQ(korvs::hook_title_song(0x08092E84, 1, &song), 0);
}

TEST(ReturnToTitle, LeavingThePromptDisarms)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    MenuImage image;
    korvs::menu_patch_update();
    // The first address is the rebuilt pause script, the second some other script. Going round
    // twice also shows that the redirect can be armed again after it was dropped.
    for (const uint32_t left_to : {0x087F3A00u, 0x08000F02u}) {
        enter_pause_title(image);
        korvs::menu_patch_update();
        ASSERT_TRUE(korvs::menu_patch_status().title_redirect_pending);
        GuestCpuState script{};
        script.R[0] = 0x087F3800;  // the prompt itself
        EXPECT_EQ(korvs::hook_title_menuscript(0x08098BB4, 1, &script), 0);
        EXPECT_TRUE(korvs::menu_patch_status().title_redirect_pending);
        script.R[0] = left_to;
        EXPECT_EQ(korvs::hook_title_menuscript(0x08098BB4, 1, &script), 0);
        EXPECT_FALSE(korvs::menu_patch_status().title_redirect_pending) << std::hex << left_to;
        expect_literals_redirected(image, false);
    }
}

// ---- The frame hook drives the patches ------------------------------------------------

TEST(FrameHook, PatchesTheMenusAndSetsTheSpeedEachFrame)
{
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    MenuImage image;
    uint8_t io[1024] = {};
    ostrel::GameFrameInfo info{};
    // 426 is the 240-pixel screen plus the two margins of 93.
    info.width = 426;
    info.left = 93;
    info.right = 93;
    info.height = 160;
    info.io_regs = io;
    info.io_size = sizeof io;
    const auto frame = [&](uint32_t mode) {
        image.put32(korvs::kGameModeWord, mode);
        ++info.frame;
        korvs::shell_frame_hook(&info);
    };

    // Mode 9 runs at the battle speed setting and turns the margin clamp on; mode 3 below goes
    // back to normal speed with the clamp off. The first frame also installs the patches, with no
    // separate call.
    frame(9);
    EXPECT_TRUE(korvs::menu_patch_status().config_rows_installed);
    EXPECT_TRUE(korvs::menu_patch_status().pause_installed);
    EXPECT_EQ(image.rom_word(korvs::kPausePointer), 0x087F3A00u);
    EXPECT_TRUE(gba_mod_is_enabled("korvs.config-rows"));
    EXPECT_TRUE(gba_mod_is_enabled("korvs.title-song"));
    EXPECT_DOUBLE_EQ(g_emulation_speed, 1.5);
    EXPECT_EQ(g_ppu_margin_window_clamp, 1);
    frame(3);
    EXPECT_DOUBLE_EQ(g_emulation_speed, 1.0);
    EXPECT_EQ(g_ppu_margin_window_clamp, 0);

    // A hotkey's change shows in the CONFIG rows at the next frame.
    korvs::settings_set_widescreen(false);
    frame(3);
    const Bytes config = expected_config({"Widescreen: OFF", "FPS counter: OFF", "Battle speed: 1.5x"}, 0);
    EXPECT_EQ(config_now(image, config), config);
    EXPECT_EQ(g_ppu_pillarbox, 1);

    // The pause menu's Title row arms the redirect from the frame hook.
    enter_pause_title(image);
    ++info.frame;
    korvs::shell_frame_hook(&info);
    EXPECT_TRUE(korvs::menu_patch_status().title_redirect_pending);
    expect_literals_redirected(image, true);
}

// Run on its own with KORVS_WS_LOG set at process start (the menu log
// latches before main).
TEST(MenuLog, DISABLED_PrintsTheRedirectAndHookLines)
{
    ASSERT_NE(std::getenv("KORVS_WS_LOG"), nullptr) << "needs KORVS_WS_LOG at process start";
    REQUIRE_OWN_PROCESS();
    fresh_settings();
    MenuImage image;
    korvs::menu_patch_update();
    enter_pause_title(image);
    testing::internal::CaptureStdout();
    korvs::menu_patch_update();
    GuestCpuState cpu{};
    // Running the prompt's own script keeps the redirect armed, which is why the write that
    // follows still logs pending=1.
    cpu.R[0] = 0x087F3800;
    korvs::hook_title_menuscript(0x08098BB4, 1, &cpu);
    cpu.R[14] = 0x08000001;
    korvs::hook_title_write(0x08094098, 1, &cpu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[korvs-menu] redirect to the Save state\n"
              "[korvs-menu] RunMenuScript 087F3800 pending=1 switched=0\n"
              "[korvs-menu] WriteSaveBlock0 pending=1\n");
}

}  // namespace
