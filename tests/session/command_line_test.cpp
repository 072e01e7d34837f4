/*
 * Checks how command line text, game.toml and the program's built-in RunOptions turn into session
 * settings. The tests climb in layers: single value parsers first, then the flag table and value
 * fetching, then the prescan for a config path, then the full option parse, and last the assembly
 * that joins them. Argument lists go through Args, which lays them out as main would receive them.
 * The prescan and the option parse read the same arguments but split the work: the first picks the
 * config path, while the second sets the other fields and leaves that path alone.
 */
#include "session/start/command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "hardware/cart/sensors.h"
#include "support/digests.h"
#include "support/temp_dir.h"

namespace {

using ostrel::SessionConfig;

// The game's solar level callback is installed as the sensor's level source.
static_assert(std::is_same_v<ostrel::SolarLevelFn, gba::GbaSolarSensor::LevelSource>);

// argv for the framework: "prog" followed by the given arguments.
struct Args {
    // Takes the list by value and moves it into storage, so the C strings handed out later belong
    // to this object and not to the caller.
    explicit Args(std::vector<std::string> list) : storage(std::move(list))
    {
        // The program name must go in before any pointer is taken: inserting at the front shifts
        // or reallocates the strings, which would leave earlier c_str() results dangling.
        storage.insert(storage.begin(), "prog");
        for (std::string& s : storage) pointers.push_back(s.c_str());
        // The closing null mirrors argv as main receives it, where argv[argc] is null.
        pointers.push_back(nullptr);
    }
    // Counts the strings, program name included, but not the closing null. Args({"--rom",
    // "--bios"}) gives 3, while pointers holds 4 entries.
    int argc() const { return static_cast<int>(storage.size()); }
    const char* const* argv() const { return pointers.data(); }

    std::vector<std::string> storage;
    // These point into storage, so storage must not change after construction. A copied Args would
    // also carry pointers to the strings of its source, so pass it by reference.
    std::vector<const char*> pointers;
};

// Runs the full option parse on a temporary argv that dies on return, so whatever config keeps
// from the arguments must be its own copy. The caller supplies config, and its fields before the
// call are the defaults the options override.
bool parse(const std::vector<std::string>& list, SessionConfig* config, std::string* error)
{
    const Args args(list);
    return ostrel::cli_parse_options(args.argc(), args.argv(), config, error);
}

// Starts from a fresh SessionConfig, so a result of "game.toml" means the arguments named no
// config file.
std::string prescan(const std::vector<std::string>& list)
{
    const Args args(list);
    SessionConfig config;
    ostrel::cli_prescan_config_path(args.argc(), args.argv(), &config);
    return config.config_path;
}

// The base follows the prefix: 0x or 0X is hex, a leading 0 is octal, so "010" is 8 and "08" is
// refused because 8 is no octal digit. Leading blanks are skipped, but a trailing blank fails,
// since the number must reach the end of the text. The limits are probed one step past each side:
// 2147483647 fits and 2147483648 does not.
TEST(CommandLineValues, ParseIntValueReadsAutomaticBaseAndRefusesWhatDoesNotFit)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {"16", true, 16},
        {"0x10", true, 16},
        {"0X1f", true, 31},
        {"010", true, 8},
        {"0", true, 0},
        {"  42", true, 42},
        {"-5", true, -5},
        {"+7", true, 7},
        {"-0x10", true, -16},
        {"2147483647", true, 2147483647},
        {"0x7FFFFFFF", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<int32_t>::min()},
        {"2147483648", false, 0},
        {"0x80000000", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"-99999999999999999999", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"12 ", false, 0},
        {"12a", false, 0},
        {"0x", false, 0},
        {"08", false, 0},
        {"abc", false, 0},
        {"1.5", false, 0},
    };
    for (const Case& c : cases) {
        // The marker 12345 is no expected value in the table, so a refused text that still wrote
        // to out would show up in the second check.
        int32_t out = 12345;
        EXPECT_EQ(ostrel::parse_int_value(c.text, std::strlen(c.text), &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 12345) << c.text;
    }
    // Only `length` bytes count.
    int32_t out = 0;
    // Stops after three bytes, so the letters that would make the text invalid are not looked at.
    EXPECT_TRUE(ostrel::parse_int_value("123abc", 3, &out));
    EXPECT_EQ(out, 123);
    // The explicit length 5 keeps the embedded zero byte and the " 3" after it. A parser that
    // stopped at the zero byte would wrongly accept 12; here the zero counts as trailing text and
    // the value is refused.
    EXPECT_FALSE(ostrel::parse_int_value(std::string("12\0 3", 5).data(), 5, &out));
}

// Hex floats are accepted: "0x1p-2" is 1 times 2 to the power -2, so 0.25. Text that reads as a
// number but has no finite float value is refused, such as "nan", "inf" or "1e99", which exceeds
// the float range. As with integers, leading blanks pass and trailing ones do not.
TEST(CommandLineValues, ParseFloatValueWantsAFiniteNumberUsingTheWholeText)
{
    struct Case {
        const char* text;
        bool ok;
        float value;
    };
    const Case cases[] = {
        {"4", true, 4.0f},       {"0.25", true, 0.25f}, {" 1.5", true, 1.5f}, {"-2e1", true, -20.0f},
        {"0x1p-2", true, 0.25f}, {"nan", false, 0},     {"inf", false, 0},    {"-infinity", false, 0},
        {"1e99", false, 0},      {"1.5x", false, 0},    {"", false, 0},       {"1.5 ", false, 0},
    };
    for (const Case& c : cases) {
        float out = 9.0f;
        EXPECT_EQ(ostrel::parse_float_value(c.text, std::strlen(c.text), &out), c.ok) << c.text;
        // Exact comparison works because the expected values, such as 0.25, 1.5 and -20, are
        // represented exactly in binary. 9.0 marks an output that was left untouched.
        EXPECT_EQ(out, c.ok ? c.value : 9.0f) << c.text;
    }
}

// The digits are hex with or without a 0x prefix, and unlike the integer parser no sign or leading
// blank is allowed. Length alone is no ground for refusal: sixteen digits with leading zeros still
// give 0xFFFFFFFF, while "100000000" needs 33 bits and gives 0. The return value has no separate
// error signal, so a bad text looks the same as a checksum of zero.
TEST(CommandLineValues, Crc32TextIsHexOrZero)
{
    struct Case {
        const char* text;
        uint32_t value;
    };
    const Case cases[] = {
        {"1234ABCD", 0x1234ABCD},
        {"0x1234abcd", 0x1234ABCD},
        {"0XfFfFfFfF", 0xFFFFFFFF},
        {"00000000ffffffff", 0xFFFFFFFF},
        {"100000000", 0},
        {"xyz", 0},
        {"", 0},
        {"0x", 0},
        {"-1", 0},
        {" 12", 0},
        {"12g", 0},
        {"7", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(ostrel::parse_crc32_text(c.text), c.value) << c.text;
}

TEST(CommandLineValues, ValueFlagSetIsExactAndCaseSensitive)
{
    // The fixed count makes adding or removing a value flag a deliberate change here too. It is an
    // ASSERT, so a wrong count ends the test before the membership checks.
    ASSERT_EQ(ostrel::kCliValueFlags.size(), 24u);
    for (const char* flag : ostrel::kCliValueFlags) EXPECT_TRUE(ostrel::is_value_flag(flag)) << flag;
    for (const char* other : {"--ROM", "--rom=", "-rom", "--fullscreen", "--window", "", "--rom "}) {
        EXPECT_FALSE(ostrel::is_value_flag(other)) << other;
    }
    // A null flag must be answered with false and not dereferenced.
    EXPECT_FALSE(ostrel::is_value_flag(nullptr));
}

// Fetching a value works on the position held in the context: success advances it to the value,
// failure leaves it where it was. The text that follows is taken whatever it looks like, so
// "--bios" can be the value of "--rom".
TEST(CommandLineValues, NextValueTakesAnyFollowingTextAndReportsWhatIsMissing)
{
    const Args args({"--rom", "--bios"});
    std::string error;
    int index = 1;
    // The context works on the local index itself, which is how the checks below can see the
    // position move from 1 to 2.
    ostrel::CliContext ctx{&error, index, args.argc(), args.argv()};
    const char* value = ostrel::cli_next_value(ctx, "--rom");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "--bios");
    EXPECT_EQ(index, 2);

    // Index 2 is the last argument, since argc is 3, so nothing is left to take. The position must
    // stay at 2.
    EXPECT_EQ(ostrel::cli_next_value(ctx, "--bios"), nullptr);
    EXPECT_EQ(error, "missing value for --bios");
    EXPECT_EQ(index, 2);

    // Back at "prog", a following argument does exist, so the failure comes from the flag alone:
    // "--quiet" is not in the value flag table, and asking for its value is reported as an
    // internal error.
    index = 0;
    EXPECT_EQ(ostrel::cli_next_value(ctx, "--quiet"), nullptr);
    EXPECT_EQ(error, "internal: value flag --quiet is missing from kCliValueFlags");
    EXPECT_EQ(index, 0);

    // Without an error string nothing is written, and null is still returned.
    ostrel::CliContext quiet{nullptr, index, 1, args.argv()};
    EXPECT_EQ(ostrel::cli_next_value(quiet, "--rom"), nullptr);
}

// The scan runs left to right and each hit replaces the one before, whether it came from --config
// or stood alone. Values of other flags are stepped over, so in "--rom x.toml" the name is not a
// hit and the default stays. A --config without a value changes nothing. An empty string is
// ignored as a positional argument but accepted as the value of --config.
TEST(CommandLinePrescan, LastConfigOrPositionalWins)
{
    struct Case {
        std::vector<std::string> args;
        const char* config_path;
    };
    const Case cases[] = {
        {{}, "game.toml"},
        {{"a.toml", "b.toml"}, "b.toml"},
        {{"--config", "x.toml", "y.toml"}, "y.toml"},
        {{"y.toml", "--config", "x.toml"}, "x.toml"},
        {{"--rom", "x.toml"}, "game.toml"},
        {{"--config"}, "game.toml"},
        {{"--config", "-weird.toml"}, "-weird.toml"},
        {{"--rom"}, "game.toml"},
        {{"--quiet", "z.toml", "--frames", "3"}, "z.toml"},
        {{"", "-", "--fullscreen=2"}, "game.toml"},
        {{"--config", ""}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prescan(c.args), c.config_path) << ::testing::PrintToString(c.args);
    }
}

// Pins the defaults that the other tests lean on. In frames and bios_skip_intro, -1 stands apart
// from the values the options can give, since --frames 0 and --no-bios-skip-intro both store 0.
TEST(CommandLineParse, NoArgumentsKeepsEveryDefault)
{
    SessionConfig config;
    std::string error;
    ASSERT_TRUE(parse({}, &config, &error));
    EXPECT_EQ(config.config_path, "game.toml");
    EXPECT_EQ(config.bios_sha1, ostrel::kBuiltinBiosSha1);
    EXPECT_EQ(config.frames, -1);
    EXPECT_EQ(config.scale, 3);
    EXPECT_EQ(config.volume, 100);
    EXPECT_EQ(config.view_width, 240);
    EXPECT_EQ(config.bios_skip_intro, -1);
    EXPECT_FLOAT_EQ(config.gyro_sensitivity, 0.25f);
    EXPECT_FLOAT_EQ(config.view_zoom, 1.0f);
    EXPECT_FALSE(config.save_type.has_value());
    // The _set and _explicit flags record that an option was given, which the value alone can't
    // tell: --no-window leaves window false just as the default does.
    EXPECT_FALSE(config.quiet || config.window || config.window_explicit || config.steps_set || config.frames_set);
    EXPECT_TRUE(error.empty());
}

// Pairs an argument list with the checks to run on the resulting config. The checks run only if
// the parse succeeded.
struct ParseCase {
    std::vector<std::string> args;
    std::function<void(const SessionConfig&)> check;
};

// Options apply in order, so a later one overrides an earlier one, and some cases repeat a flag to
// prove it. Config paths are left untouched here: both "--config x.toml" and bare names are
// accepted, yet config_path stays "game.toml", because choosing it is the prescan's job.
TEST(CommandLineParse, EveryOptionSetsItsField)
{
    // --widescreen adds its number on both sides of the 240 base: 43 gives 240 + 2 * 43 = 326. The
    // largest accepted input is 1073741703, giving 2147483646; one more would pass the int32
    // limit. --fullscreen=N is clamped to 0..2, so 7 becomes 2 and -1 becomes 0. A bad --rom-crc32
    // is no error but stores 0, even over an earlier good value.
    const ParseCase cases[] = {
        {{"--rom", "r.gba"}, [](const SessionConfig& c) { EXPECT_EQ(c.rom_path, "r.gba"); }},
        {{"--rom", "--bios"}, [](const SessionConfig& c) { EXPECT_EQ(c.rom_path, "--bios"); }},
        {{"--bios", "b.bin"}, [](const SessionConfig& c) { EXPECT_EQ(c.bios_path, "b.bin"); }},
        {{"--save", "s.sav"}, [](const SessionConfig& c) { EXPECT_EQ(c.save_path, "s.sav"); }},
        {{"--save-path", "t.sav"}, [](const SessionConfig& c) { EXPECT_EQ(c.save_path, "t.sav"); }},
        {{"--config", "x.toml"}, [](const SessionConfig& c) { EXPECT_EQ(c.config_path, "game.toml"); }},
        {{"--screen", "lcd"}, [](const SessionConfig& c) { EXPECT_EQ(c.screen, "lcd"); }},
        {{"--dump-png", "f.png"}, [](const SessionConfig& c) { EXPECT_EQ(c.dump_png, "f.png"); }},
        {{"--dump-bmp", "f.bmp"}, [](const SessionConfig& c) { EXPECT_EQ(c.dump_bmp, "f.bmp"); }},
        {{"--load-state", "s.st"}, [](const SessionConfig& c) { EXPECT_EQ(c.load_state, "s.st"); }},
        {{"--rom-sha1", "ABCdef"}, [](const SessionConfig& c) { EXPECT_EQ(c.rom_sha1, "abcdef"); }},
        {{"--bios-sha1", "F00D"}, [](const SessionConfig& c) { EXPECT_EQ(c.bios_sha1, "f00d"); }},
        {{"--rom-crc32", "1234ABCD"}, [](const SessionConfig& c) { EXPECT_EQ(c.rom_crc32, 0x1234ABCDu); }},
        {{"--rom-crc32", "77", "--rom-crc32", "zz"}, [](const SessionConfig& c) { EXPECT_EQ(c.rom_crc32, 0u); }},
        {{"--rom-crc32", "100000000"}, [](const SessionConfig& c) { EXPECT_EQ(c.rom_crc32, 0u); }},
        {{"--tcp", "4000"},
         [](const SessionConfig& c) {
             EXPECT_EQ(c.tcp_port, 4000);
             EXPECT_TRUE(c.quiet);
         }},
        {{"--tcp", "0"},
         [](const SessionConfig& c) {
             // Port 0 is accepted and still turns quiet on, so quiet follows from the option being
             // given, not from a nonzero port.
             EXPECT_EQ(c.tcp_port, 0);
             EXPECT_TRUE(c.quiet);
         }},
        {{"--tcp-observe", "65535"}, [](const SessionConfig& c) { EXPECT_EQ(c.tcp_observe_port, 65535); }},
        {{"--tcp-observe", "1"}, [](const SessionConfig& c) { EXPECT_EQ(c.tcp_observe_port, 1); }},
        {{"--steps", "10"},
         [](const SessionConfig& c) {
             EXPECT_EQ(c.steps, 10);
             EXPECT_TRUE(c.steps_set);
             // A step count must leave the frame count at its default.
             EXPECT_EQ(c.frames, -1);
         }},
        {{"--frames", "0"},
         [](const SessionConfig& c) {
             EXPECT_EQ(c.frames, 0);
             EXPECT_TRUE(c.frames_set);
         }},
        {{"--scale", "1"}, [](const SessionConfig& c) { EXPECT_EQ(c.scale, 1); }},
        {{"--scale", "0x8"}, [](const SessionConfig& c) { EXPECT_EQ(c.scale, 8); }},
        {{"--volume", "0x64"}, [](const SessionConfig& c) { EXPECT_EQ(c.volume, 100); }},
        {{"--volume", "0"}, [](const SessionConfig& c) { EXPECT_EQ(c.volume, 0); }},
        {{"--view-width", "240"}, [](const SessionConfig& c) { EXPECT_EQ(c.view_width, 240); }},
        {{"--widescreen", "43"}, [](const SessionConfig& c) { EXPECT_EQ(c.view_width, 326); }},
        {{"--widescreen", "1073741703"}, [](const SessionConfig& c) { EXPECT_EQ(c.view_width, 2147483646); }},
        {{"--view-width", "400", "--widescreen", "0"}, [](const SessionConfig& c) { EXPECT_EQ(c.view_width, 240); }},
        {{"--sharp-filter", "1"}, [](const SessionConfig& c) { EXPECT_TRUE(c.sharp_filter); }},
        {{"--sharp-filter", "1", "--sharp-filter", "0"}, [](const SessionConfig& c) { EXPECT_FALSE(c.sharp_filter); }},
        {{"--affine-filter", "1"}, [](const SessionConfig& c) { EXPECT_TRUE(c.affine_filter); }},
        {{"--linear-filter", "5"}, [](const SessionConfig& c) { EXPECT_TRUE(c.linear_filter); }},
        {{"--linear-filter", "5", "--linear-filter", "0"},
         [](const SessionConfig& c) { EXPECT_FALSE(c.linear_filter); }},
        {{"--gyro-sensitivity", "4"}, [](const SessionConfig& c) { EXPECT_FLOAT_EQ(c.gyro_sensitivity, 4.0f); }},
        {{"--gyro-sensitivity", "0.25"}, [](const SessionConfig& c) { EXPECT_FLOAT_EQ(c.gyro_sensitivity, 0.25f); }},
        {{"--gyro-sensitivity", "1.5"}, [](const SessionConfig& c) { EXPECT_FLOAT_EQ(c.gyro_sensitivity, 1.5f); }},
        {{"--fullscreen"}, [](const SessionConfig& c) { EXPECT_EQ(c.fullscreen, 1); }},
        {{"--fullscreen=7"}, [](const SessionConfig& c) { EXPECT_EQ(c.fullscreen, 2); }},
        {{"--fullscreen=-1"}, [](const SessionConfig& c) { EXPECT_EQ(c.fullscreen, 0); }},
        {{"--fullscreen=0x2"}, [](const SessionConfig& c) { EXPECT_EQ(c.fullscreen, 2); }},
        {{"--fullscreen", "--fullscreen=0"}, [](const SessionConfig& c) { EXPECT_EQ(c.fullscreen, 0); }},
        {{"--quiet"}, [](const SessionConfig& c) { EXPECT_TRUE(c.quiet); }},
        {{"--window"},
         [](const SessionConfig& c) {
             EXPECT_TRUE(c.window);
             EXPECT_TRUE(c.window_explicit);
             EXPECT_TRUE(c.quiet);
         }},
        {{"--window", "--no-window"},
         [](const SessionConfig& c) {
             EXPECT_FALSE(c.window);
             EXPECT_TRUE(c.window_explicit);
             // --no-window takes back window but not the quiet that --window switched on.
             EXPECT_TRUE(c.quiet);
         }},
        {{"--no-window"},
         [](const SessionConfig& c) {
             EXPECT_FALSE(c.window);
             EXPECT_TRUE(c.window_explicit);
             // Given alone, --no-window does not touch quiet, unlike the case above where --window
             // came first.
             EXPECT_FALSE(c.quiet);
         }},
        {{"--bios-hle"}, [](const SessionConfig& c) { EXPECT_TRUE(c.bios_hle); }},
        {{"--bios-hle", "--no-bios-hle"}, [](const SessionConfig& c) { EXPECT_FALSE(c.bios_hle); }},
        {{"--bios-hle-keep-intro"}, [](const SessionConfig& c) { EXPECT_TRUE(c.bios_hle_keep_intro); }},
        {{"--bios-skip-intro"}, [](const SessionConfig& c) { EXPECT_EQ(c.bios_skip_intro, 1); }},
        {{"--no-bios-skip-intro"}, [](const SessionConfig& c) { EXPECT_EQ(c.bios_skip_intro, 0); }},
        {{"--resize-view"}, [](const SessionConfig& c) { EXPECT_TRUE(c.resize_view); }},
        {{"--touch-emulation"}, [](const SessionConfig& c) { EXPECT_TRUE(c.touch_emulation); }},
        {{"--view-density"}, [](const SessionConfig& c) { EXPECT_TRUE(c.view_density); }},
        {{"--help", "-h", "a.toml", "b.toml"}, [](const SessionConfig& c) { EXPECT_EQ(c.config_path, "game.toml"); }},
    };
    for (const ParseCase& c : cases) {
        // The checks sit in lambdas, so a failure would name only the lambda's line. The trace
        // adds the argument list that was being parsed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A fresh config for each case keeps settings from one list from leaking into the next.
        SessionConfig config;
        std::string error;
        ASSERT_TRUE(parse(c.args, &config, &error)) << error;
        c.check(config);
    }
}

// Ranges are tested just outside their ends, such as 0 and 9 for --scale. --widescreen 1073741704
// fails because 240 + 2 * 1073741704 = 2147483648 no longer fits in an int32, though the message
// is the same as for a negative number. The "=" form that --fullscreen takes is an unknown
// argument for --rom and --window. The empty string, which the prescan skips, is an error here.
TEST(CommandLineParse, BadValuesAndUnknownArgumentsStopWithTheirMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--tcp", "x"}, "invalid --tcp value"},
        {{"--tcp-observe", "0"}, "invalid --tcp-observe port"},
        {{"--tcp-observe", "65536"}, "invalid --tcp-observe port"},
        {{"--steps", "ten"}, "invalid --steps value"},
        {{"--frames", ""}, "invalid --frames value"},
        {{"--scale", "2x"}, "invalid --scale value (expected 1..8)"},
        {{"--scale", "0"}, "invalid --scale value (expected 1..8)"},
        {{"--scale", "9"}, "invalid --scale value (expected 1..8)"},
        {{"--volume", "101"}, "invalid --volume value (expected 0..100)"},
        {{"--volume", "-1"}, "invalid --volume value (expected 0..100)"},
        {{"--view-width", "239"}, "invalid --view-width value (expected >= 240)"},
        {{"--widescreen", "-1"}, "invalid --widescreen value (expected >= 0)"},
        {{"--widescreen", "1073741704"}, "invalid --widescreen value (expected >= 0)"},
        {{"--sharp-filter", "2"}, "invalid --sharp-filter value (expected 0 or 1)"},
        {{"--affine-filter", "-1"}, "invalid --affine-filter value (expected 0 or 1)"},
        {{"--linear-filter", "on"}, "invalid --linear-filter value (expected 0 or 1)"},
        {{"--gyro-sensitivity", "4.001"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)"},
        {{"--gyro-sensitivity", "0.2"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)"},
        {{"--gyro-sensitivity", "nan"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)"},
        {{"--gyro-sensitivity"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)"},
        {{"--fullscreen="}, "invalid --fullscreen value (expected 0..2)"},
        {{"--fullscreen=a"}, "invalid --fullscreen value (expected 0..2)"},
        {{"--config"}, "missing value for --config"},
        {{"--save-path"}, "missing value for --save-path"},
        {{"--rom=x.gba"}, "unknown argument --rom=x.gba"},
        {{""}, "unknown argument "},
        {{"-"}, "unknown argument -"},
        {{"--Quiet"}, "unknown argument --Quiet"},
        {{"--window=1"}, "unknown argument --window=1"},
        // The first failure wins; nothing after it is looked at.
        {{"--volume", "200", "--bogus"}, "invalid --volume value (expected 0..100)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        SessionConfig config;
        std::string error;
        EXPECT_FALSE(parse(c.args, &config, &error));
        EXPECT_EQ(error, c.message);
    }
}

// Walks the flag table itself, so a flag added there but not handled by the option parser fails
// here with an unknown argument message instead of the missing value one.
TEST(CommandLineParse, EveryValueOptionInLastPlaceReportsTheMissingValue)
{
    for (const char* flag : ostrel::kCliValueFlags) {
        SessionConfig config;
        std::string error;
        EXPECT_FALSE(parse({"--quiet", flag}, &config, &error)) << flag;
        // This one flag reports a missing value with its range message, the same text as for an
        // unreadable number.
        if (std::strcmp(flag, "--gyro-sensitivity") == 0) {
            EXPECT_EQ(error, "invalid --gyro-sensitivity value (expected 0.25..4.00)");
        } else {
            EXPECT_EQ(error, std::string("missing value for ") + flag);
        }
    }
}

TEST(CommandLineParse, ValuesThatLookLikeOptionsAreTakenAsValues)
{
    SessionConfig config;
    std::string error;
    // "--window" is used up as the value of --save, so it never acts as an option, which is why
    // window stays false below. A lone "-" is likewise fine as a value, although it is an unknown
    // argument on its own.
    ASSERT_TRUE(parse({"--save", "--window", "--screen", "-"}, &config, &error)) << error;
    EXPECT_EQ(config.save_path, "--window");
    EXPECT_FALSE(config.window);
    EXPECT_EQ(config.screen, "-");
}

TEST(SessionConfigDefaults, RunOptionsSeedNameDigestAndCrc)
{
    // Default RunOptions must give empty strings and a zero checksum, not a failure.
    const SessionConfig plain = ostrel::session_config_defaults(ostrel::RunOptions{});
    EXPECT_EQ(plain.short_name, "");
    EXPECT_EQ(plain.rom_sha1, "");
    EXPECT_EQ(plain.rom_crc32, 0u);
    EXPECT_EQ(plain.config_path, "game.toml");

    ostrel::RunOptions options;
    options.title = "Demo Game";
    // The digest goes in with capital letters and is stored in lower case, as --rom-sha1 also
    // does, so digests from either source can be compared as plain text.
    options.rom_sha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    options.rom_crc32 = ostrel_test::kDigitsCrc;
    const SessionConfig seeded = ostrel::session_config_defaults(options);
    EXPECT_EQ(seeded.short_name, "Demo Game");
    EXPECT_EQ(seeded.rom_sha1, ostrel_test::kAbcSha1);
    EXPECT_EQ(seeded.rom_crc32, ostrel_test::kDigitsCrc);

    // Empty text must give the same result as the unset fields at the top of this test.
    options.title = "";
    options.rom_sha1 = "";
    const SessionConfig empty = ostrel::session_config_defaults(options);
    EXPECT_EQ(empty.short_name, "");
    EXPECT_EQ(empty.rom_sha1, "");
}

TEST(SessionConfigDefaults, LowercaseTouchesOnlyAsciiCapitals)
{
    // "@" and "[" are the neighbours of "A" and "Z" in ASCII, so an off-by-one in the range would
    // change them. The byte 0xC4 lies outside ASCII and must pass through unchanged whatever the
    // locale.
    EXPECT_EQ(ostrel::lowercase_string("AbC-Z@[\xC4"), "abc-z@[\xC4");
}

// A calibration counts only if it is finite and above zero; the zero, negative, NaN and infinite
// cases all become 1. The log line is written only when log_gyro is set and the resulting
// calibration differs from 1.
TEST(SessionConfigGyro, CalibrationFallsBackToOneAndIsLoggedOnlyWhenAsked)
{
    struct Case {
        float calibration;
        float effective;
    };
    const Case cases[] = {
        {2.0f, 2.0f},
        {0.0f, 1.0f},
        {-1.0f, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {std::numeric_limits<float>::infinity(), 1.0f},
    };
    for (const Case& c : cases) {
        ostrel::RunOptions options;
        options.gyro_calibration = c.calibration;
        EXPECT_EQ(ostrel::effective_gyro_calibration(options), c.effective) << c.calibration;
    }

    // Captures the log output by writing to a temporary file and reading it back as a string; an
    // empty result means nothing was logged. The user sensitivity is fixed at 0.5.
    auto logged = [](float calibration, uint8_t log_gyro) {
        ostrel::RunOptions options;
        options.gyro_calibration = calibration;
        options.log_gyro = log_gyro;
        std::FILE* f = std::tmpfile();
        ostrel::log_gyro_calibration(options, 0.5f, f);
        // A stream must be repositioned between writing and reading, and this also returns to the
        // start of the text.
        std::rewind(f);
        char buffer[256] = {};
        const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        return std::string(buffer, n);
    };
    // The effective figure is the product of the other two: 0.5 * 2.00 = 1.00.
    EXPECT_EQ(logged(2.0f, 1), "gyro_sensitivity: user=0.50x calibration=2.00 effective=1.00x\n");
    EXPECT_EQ(logged(2.0f, 0), "");
    EXPECT_EQ(logged(1.0f, 1), "");
    // -3 falls back to 1, so it is as silent as a calibration of exactly 1.
    EXPECT_EQ(logged(-3.0f, 1), "");
}

// The whole assembly: RunOptions defaults under game.toml under the options.
class SettingsAssembly : public ostrel_test::TempDirTest {
protected:
    // Runs the assembly on a temporary argv. File names in the list are relative, so the tests
    // rely on them resolving to the directory that write() fills.
    bool assemble(const std::vector<std::string>& list, const ostrel::RunOptions& options, ostrel::SessionSettings* out,
                  std::string* error)
    {
        const Args args(list);
        return ostrel::assemble_session_settings(args.argc(), args.argv(), options, out, error, nullptr);
    }
};

// Each layer gives a different digest and checksum, so the result shows which layer won: AAAA from
// RunOptions, BBBB from the file, CCCC from the command line. The values come out in lower case
// whichever layer they came from.
TEST_F(SettingsAssembly, CommandLineOverridesGameTomlOverridesRunOptions)
{
    write("game.toml",
          "[rom]\nsha1 = \"BBBB\"\ncrc32 = 0x11\n[video]\nview_width = 300\n[game]\nshort_name = fromtoml\n");
    ostrel::RunOptions options;
    options.title = "Title";
    options.rom_sha1 = "AAAA";
    options.rom_crc32 = 0x22;
    options.gyro_calibration = 1.5f;

    ostrel::SessionSettings settings;
    std::string error;
    ASSERT_TRUE(assemble({}, options, &settings, &error)) << error;
    EXPECT_EQ(settings.config.rom_sha1, "bbbb");
    EXPECT_EQ(settings.config.rom_crc32, 0x11u);
    EXPECT_EQ(settings.config.view_width, 300);
    EXPECT_EQ(settings.config.short_name, "fromtoml");
    // The calibration lives beside the config in the settings and comes straight from RunOptions
    // here, as the file says nothing about it.
    EXPECT_FLOAT_EQ(settings.gyro_calibration, 1.5f);

    ASSERT_TRUE(
        assemble({"--view-width", "400", "--rom-sha1", "CCCC", "--rom-crc32", "33"}, options, &settings, &error))
        << error;
    EXPECT_EQ(settings.config.view_width, 400);
    EXPECT_EQ(settings.config.rom_sha1, "cccc");
    // --rom-crc32 reads its text as hex even without a prefix, so "33" is 0x33 and not 33.
    EXPECT_EQ(settings.config.rom_crc32, 0x33u);

    // Without the file, the RunOptions values stand.
    std::filesystem::remove(at("game.toml"));
    ASSERT_TRUE(assemble({}, options, &settings, &error)) << error;
    EXPECT_EQ(settings.config.rom_sha1, "aaaa");
    EXPECT_EQ(settings.config.rom_crc32, 0x22u);
    EXPECT_EQ(settings.config.short_name, "Title");
    // The same settings object held 400 after the previous call, so getting 240 also shows that
    // each assembly starts over from the defaults.
    EXPECT_EQ(settings.config.view_width, 240);
}

TEST_F(SettingsAssembly, PositionalConfigAndConfigFailuresAndOptionFailures)
{
    write("game.toml", "[video]\nview_width = 300\n");
    write("other.toml", "[video]\nview_width = 500\n");
    write("bad.toml", "[save]\ntype = flash\n");
    ostrel::SessionSettings settings;
    std::string error;

    ASSERT_TRUE(assemble({"other.toml"}, {}, &settings, &error)) << error;
    EXPECT_EQ(settings.config.view_width, 500);
    // The path is kept as it was typed.
    EXPECT_EQ(settings.config.config_path, "other.toml");

    // A missing file named by --config is no error; a stray positional
    // argument that names no readable file is.
    ASSERT_TRUE(assemble({"--config", "missing.toml", "--quiet"}, {}, &settings, &error)) << error;
    // game.toml exists and asks for 300, so 240 shows that a missing --config file does not fall
    // back to it.
    EXPECT_EQ(settings.config.view_width, 240);
    EXPECT_TRUE(settings.config.quiet);
    make_dir("folder.toml");
    const struct {
        std::vector<std::string> args;
        std::string error;
    } strays[] = {
        {{"--frames", "1", "missing.toml"}, "argument missing.toml is not a readable configuration file (missing)"},
        {{"other.toml", "folder.toml"}, "argument folder.toml is not a readable configuration file (a directory)"},
        {{"60", "--frames"}, "argument 60 is not a readable configuration file (missing)"},
    };
    for (const auto& c : strays) {
        // Clears the last message so that it can't stand in for one the next call failed to write.
        error.clear();
        EXPECT_FALSE(assemble(c.args, {}, &settings, &error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
    // A value is never taken for a positional argument.
    ASSERT_TRUE(assemble({"--rom", "missing.gba", "--frames", "60"}, {}, &settings, &error)) << error;

    // "flash" alone is refused because the type must name one of the sizes, flash512 or flash1m.
    // The message gives the path as at() spells it, not the bare name from the argument list.
    EXPECT_FALSE(assemble({"--config", "bad.toml"}, {}, &settings, &error));
    EXPECT_EQ(error,
              "invalid [save].type value \"flash\" in " + at("bad.toml") + " (expected sram|eeprom|flash512|flash1m)");

    // game.toml is valid here, so the failure and its message come from the option parse, passed
    // on unchanged.
    EXPECT_FALSE(assemble({"--nope"}, {}, &settings, &error));
    EXPECT_EQ(error, "unknown argument --nope");
}

}  // namespace
