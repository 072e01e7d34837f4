// The shell's settings file, its battle-speed override and the mod registry.
#include "shell/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "shell/mods.h"
#include "shell_bus.h"

namespace {

// The process id keeps test processes that run at the same time from sharing a file.
std::string temp_file(const std::string& stem)
{
    return ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + ".ini";
}

// Binary mode keeps the bytes as given. The stream closes on return, so the text is in the file
// before a reader opens it.
void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a text
// mismatch. The stream iterators keep blanks and newlines.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One file text and what each getter must return for it; the table fills the fields by position.
struct FileCase {
    const char* name;
    const char* text;  // null: no file
    bool widescreen;
    bool fps_counter;
    // Differs from speed_stored only outside 1.0 to 3.0: a stored 5 gives 3.0 and a stored 0.5
    // gives 1.0.
    double speed;         // settings_battle_speed (limited)
    double speed_stored;  // as read
    // The two mods are asked for with opposite defaults, so a file that names neither must give
    // false for a and true for b. That shows the caller's default is returned and not a fixed one.
    bool mod_a;           // mod_enabled("a", false)
    bool mod_b;           // mod_enabled("b", true)
};

// Exactly one piece long, so whatever is appended starts a new piece and is matched like the
// beginning of a line.
const std::string kLongPrefix(127, 'x');

// A setting without a line keeps its default: widescreen on, counter off, speed 1.5. A speed line
// that cannot be read is different: "fast" and "nan" are stored as 0.0, which the limit raises to
// 1.0, not 1.5.
const FileCase kFileCases[] = {
    {"NoFile", nullptr, true, false, 1.5, 1.5, false, true},
    {"OnlyWidescreenOff", "widescreen=0\n", false, false, 1.5, 1.5, false, true},
    {"AllSet", "widescreen=1\nfps_counter=1\nbattle_speed=2.25\nmod.a=1\nmod.b=0\n", true, true, 2.25, 2.25, true,
     false},
    // Only '1' switches on.
    {"OtherCharactersAreOff", "widescreen=y\nfps_counter=2\nmod.b=true\n", false, false, 1.5, 1.5, false, false},
    {"SpeedAboveLimit", "battle_speed=5\n", true, false, 3.0, 5.0, false, true},
    {"SpeedBelowLimit", "battle_speed=0.5\n", true, false, 1.0, 0.5, false, true},
    {"SpeedMalformed", "battle_speed=fast\n", true, false, 1.0, 0.0, false, true},
    {"SpeedNotANumber", "battle_speed=nan\n", true, false, 1.0, 0.0, false, true},
    // Lines match by their beginning; a mod line without '=' is ignored.
    {"UnknownAndIndentedLines", " widescreen=0\n[section]\nwidescreen_x=0\nmod.b\nmod.a=1 trailing\n", true, false, 1.5,
     1.5, true, true},
    {"LastLineWins", "fps_counter=1\nfps_counter=0\n", true, false, 1.5, 1.5, false, true},
    {"NoFinalNewline", "fps_counter=1", true, true, 1.5, 1.5, false, true},
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class SettingsFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(SettingsFileTest, ReadsTheFile)
{
    const FileCase& c = GetParam();
    const std::string path = temp_file(std::string("settings_") + c.name);
    // A file left by an earlier run would spoil the NoFile case, which writes nothing.
    std::remove(path.c_str());
    if (c.text != nullptr) write_text(path, c.text);
    korvs::ShellSettings settings(path);
    EXPECT_EQ(settings.widescreen(), c.widescreen);
    EXPECT_EQ(settings.fps_counter(), c.fps_counter);
    EXPECT_DOUBLE_EQ(settings.battle_speed(), c.speed);
    EXPECT_DOUBLE_EQ(settings.battle_speed_stored(), c.speed_stored);
    EXPECT_EQ(settings.mod_enabled("a", false), c.mod_a);
    EXPECT_EQ(settings.mod_enabled("b", true), c.mod_b);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A line longer than the 128-byte buffer is matched in 127-character pieces.
TEST(SettingsFile, LongLineIsMatchedInPieces)
{
    const std::string path = temp_file("settings_long");
    // The 127 x's fill the first piece, so "widescreen=0" begins the second and takes effect. The
    // 300 y's split into 127, 127 and 46, and the newline ends the last piece, so fps_counter=1
    // starts cleanly on its own.
    write_text(path, kLongPrefix + "widescreen=0\n" + std::string(300, 'y') + "\nfps_counter=1\n");
    korvs::ShellSettings settings(path);
    EXPECT_FALSE(settings.widescreen());
    EXPECT_TRUE(settings.fps_counter());
    std::remove(path.c_str());
}

TEST(SettingsFile, AnyChangeRewritesTheWholeFile)
{
    const std::string path = temp_file("settings_rewrite");
    // Has no fps_counter line; the first rewrite must add it with its default of 0.
    write_text(path, "widescreen=0\nbattle_speed=5\nmod.zeta=1\n");
    korvs::ShellSettings settings(path);
    // Switching off a mod the file does not know still records it as mod.Alpha=0. The setter
    // writes the file itself, as the next check reads it without a call to save().
    settings.set_mod_enabled("Alpha", false);
    // The stored 5 is kept (limited only where used); mods in byte order.
    EXPECT_EQ(read_text(path), "widescreen=0\nfps_counter=0\nbattle_speed=5.00\nmod.Alpha=0\nmod.zeta=1\n");
    settings.set_fps_counter(true);
    // A speed given to the setter is limited before it is stored, so 0.25 is written as 1.00,
    // unlike the 5 that came from the file.
    settings.set_battle_speed(0.25);
    EXPECT_EQ(read_text(path), "widescreen=0\nfps_counter=1\nbattle_speed=1.00\nmod.Alpha=0\nmod.zeta=1\n");
    // The file keeps two decimals, so 2.375 is written as 2.38, and that is what the fresh reader
    // below gets.
    settings.set_battle_speed(2.375);
    settings.set_widescreen(true);
    EXPECT_EQ(read_text(path), "widescreen=1\nfps_counter=1\nbattle_speed=2.38\nmod.Alpha=0\nmod.zeta=1\n");
    // Read back by a fresh reader: the same values.
    korvs::ShellSettings again(path);
    EXPECT_TRUE(again.widescreen());
    EXPECT_TRUE(again.fps_counter());
    EXPECT_DOUBLE_EQ(again.battle_speed(), 2.38);
    EXPECT_TRUE(again.mod_enabled("zeta", false));
    EXPECT_FALSE(again.mod_enabled("Alpha", true));
    // Saving must leave no file of this name beside the settings.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::remove(path.c_str());
}

// However many digits the stored speed takes, the lines after it survive.
TEST(SettingsFile, HugeStoredSpeedKeepsTheModLines)
{
    const std::string path = temp_file("settings_huge_speed");
    // Printed with two decimals, 1e300 takes 301 digits before the point, 304 characters in all. A
    // short fixed buffer would cut the line and could swallow mod.a.
    write_text(path, "battle_speed=1e300\nmod.a=1\n");
    korvs::ShellSettings settings(path);
    EXPECT_DOUBLE_EQ(settings.battle_speed(), 3.0);
    // Changing an unrelated setting is enough to have the huge speed written out again.
    settings.set_fps_counter(true);
    const std::string text = read_text(path);
    // Only the start and, below, the end of the number are compared; the digits between depend on
    // the nearest double to 1e300.
    EXPECT_EQ(text.rfind("widescreen=1\nfps_counter=1\nbattle_speed=1000", 0), 0u);
    EXPECT_NE(text.find(".00\nmod.a=1\n"), std::string::npos);
    korvs::ShellSettings again(path);
    EXPECT_TRUE(again.fps_counter());
    EXPECT_TRUE(again.mod_enabled("a", false));
    EXPECT_DOUBLE_EQ(again.battle_speed(), 3.0);
    std::remove(path.c_str());
}

TEST(SettingsFile, LoadsOnceAndIsNotRetried)
{
    const std::string path = temp_file("settings_once");
    std::remove(path.c_str());
    korvs::ShellSettings settings(path);
    // The first getter triggers the load and finds no file. The file written next must go
    // unnoticed, or the second call would return false.
    EXPECT_TRUE(settings.widescreen());  // missing: defaults
    write_text(path, "widescreen=0\n");
    EXPECT_TRUE(settings.widescreen());
    std::remove(path.c_str());
}

// A settings file that is there but may not be read (a FIFO without a
// writer, a device, one far too large) is refused at once with its reason;
// the defaults stay.
TEST(SettingsFile, RefusedFileLeavesTheDefaultsAndSaysWhy)
{
    const std::string fifo = temp_file("settings_fifo");
    // mkfifo fails if the name already exists, so a leftover has to go first.
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string huge = temp_file("settings_huge");
    write_text(huge, "widescreen=0\n");
    // Makes the file 1048577 bytes, one over the limit. Growing it keeps the first line, so
    // widescreen() would return false if the file were read after all.
    std::filesystem::resize_file(huge, (uint64_t{1} << 20) + 1);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, fifo + ": not a regular file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
        {huge, huge + ": too large: 1048577 bytes, a settings file is at most 1048576 bytes"},
    };
    for (const auto& [path, refusal] : cases) {
        korvs::ShellSettings settings(path);
        // Capture begins after the object is built, because the load and its message come with the
        // first getter.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(settings.widescreen()) << path;
        // The whole captured text is compared, so a second message would fail too.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[korvs] settings not read: " + refusal + "\n");
        EXPECT_DOUBLE_EQ(settings.battle_speed(), 1.5) << path;
    }
    std::remove(fifo.c_str());
    std::remove(huge.c_str());
}

TEST(SettingsFile, UnwritableFileKeepsTheChangeInMemory)
{
    // The parent folder does not exist, so the file cannot be created. The setters still change
    // the values held in memory, and only save() reports the failure through its result.
    const std::string path = ::testing::TempDir() + "no_such_folder_" + std::to_string(::getpid()) + "/s.ini";
    korvs::ShellSettings settings(path);
    settings.set_widescreen(false);
    settings.set_battle_speed(2.0);
    EXPECT_FALSE(settings.save());
    EXPECT_FALSE(settings.widescreen());
    EXPECT_DOUBLE_EQ(settings.battle_speed(), 2.0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SettingsPath, IsTheProgramFolder)
{
    const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
    // Keeps the slash: "/a/b/test" gives "/a/b/". Cases that use settings_path() therefore write
    // beside the test program, not in the temp folder.
    const std::string folder = exe.substr(0, exe.rfind('/') + 1);
    EXPECT_EQ(korvs::settings_path(), folder + "korvs_settings.ini");
}

// ---- The mod registry ---------------------------------------------------------

bool yes()
{
    return true;
}
bool no()
{
    return false;
}
bool off()
{
    return false;
}
void ignore(bool) {}

TEST(ModRegistry, ListsAtMostFourAvailableInOrder)
{
    static const char* const kIds[] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6"};
    // m1 is unavailable, m3 has no callback; five of the rest are available.
    bool (*const available[])() = {yes, no, yes, nullptr, yes, yes, yes};
    // Available are m0, m2, m4, m5 and m6. The list ends at four, so m6 is dropped; a missing
    // callback counts as unavailable.
    for (int i = 0; i < 7; ++i) korvs::mod_registry_add({kIds[i], kIds[i], available[i], off, ignore});
    const korvs::ModList list = korvs::mod_registry_available();
    // Must stop the test on a mismatch, because the lines below index the entries up to 3.
    ASSERT_EQ(list.count, 4u);
    EXPECT_STREQ(list.entries[0]->id, "m0");
    EXPECT_STREQ(list.entries[1]->id, "m2");
    EXPECT_STREQ(list.entries[2]->id, "m4");
    EXPECT_STREQ(list.entries[3]->id, "m5");
}

// ---- The process's settings and the override (one process per case) ---------

struct OverrideCase {
    const char* name;
    std::vector<std::string> args;
    // 1.5 is the default speed, so it marks the cases in which no override took effect.
    double effective;
    // The whole argument list after parsing, program name included.
    std::vector<std::string> left;
};

// A value that is no number is still removed with its option but sets no override, so the speed
// stays 1.5. An option in last place without a value is left in the list.
const OverrideCase kOverrideCases[] = {
    {"SeparateValueBelowLimit", {"prog", "--battle-speed", "0.5", "x.toml"}, 1.0, {"prog", "x.toml"}},
    {"JoinedValue", {"prog", "--battle-speed=2.5"}, 2.5, {"prog"}},
    {"AboveLimit", {"prog", "--battle-speed=7"}, 3.0, {"prog"}},
    {"NotANumber", {"prog", "--battle-speed", "fast"}, 1.5, {"prog"}},
    {"JoinedNotANumber", {"prog", "--battle-speed="}, 1.5, {"prog"}},
    {"OnlyTheFirstIsConsumed",
     {"prog", "--battle-speed=2", "--battle-speed", "3"},
     2.0,
     {"prog", "--battle-speed", "3"}},
    {"LastWithoutValueStays",
     {"prog", "--rom", "a.gba", "--battle-speed"},
     1.5,
     {"prog", "--rom", "a.gba", "--battle-speed"}},
    {"ArgumentZeroIsNotAnOption", {"--battle-speed=2"}, 1.5, {"--battle-speed=2"}},
    {"LongerNameIsNotTheOption", {"prog", "--battle-speedy", "2"}, 1.5, {"prog", "--battle-speedy", "2"}},
};

void PrintTo(const OverrideCase& c, std::ostream* os)
{
    *os << c.name;
}

class BattleSpeedOverrideTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(BattleSpeedOverrideTest, ParsesTheFirstOccurrence)
{
    // The override and the settings belong to the whole process, so values from one case would
    // leak into the next. A second case in the same process is skipped, not failed.
    REQUIRE_OWN_PROCESS();
    const OverrideCase& c = GetParam();
    const std::string path = korvs::settings_path();
    // Without a settings file the stored speed is the default, which the expected 1.5 values rely
    // on.
    std::remove(path.c_str());
    std::vector<std::string> args = c.args;
    korvs::battle_speed_parse_args(args);
    EXPECT_EQ(args, c.left);
    EXPECT_DOUBLE_EQ(korvs::battle_speed_effective(), c.effective);
    // The override never reaches the file.
    EXPECT_FALSE(std::filesystem::exists(path));
    // The stored speed is asked for separately and must not reflect the override, even when the
    // effective speed is 2.5.
    EXPECT_DOUBLE_EQ(korvs::settings_battle_speed(), 1.5);
}

INSTANTIATE_TEST_SUITE_P(Args, BattleSpeedOverrideTest, ::testing::ValuesIn(kOverrideCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessSettings, OverrideWinsOverTheStoredSpeedAndChangesPersist)
{
    REQUIRE_OWN_PROCESS();
    const std::string path = korvs::settings_path();
    // Written before any settings call, so the load finds it.
    write_text(path, "battle_speed=1.75\n");
    korvs::battle_speed_set_override(2.5);
    // Storing a new speed after the override was set must not lift it: the effective speed stays
    // 2.5, while the getter and the file both show 1.25.
    korvs::settings_set_battle_speed(1.25);
    EXPECT_DOUBLE_EQ(korvs::battle_speed_effective(), 2.5);
    EXPECT_DOUBLE_EQ(korvs::settings_battle_speed(), 1.25);
    EXPECT_EQ(read_text(path), "widescreen=1\nfps_counter=0\nbattle_speed=1.25\n");
    std::remove(path.c_str());
}

}  // namespace
