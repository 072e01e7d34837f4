// The program entry: help, the working folder, default arguments, the
// consumed options, a build without release data, and the game program on
// our test release from the search to a dumped frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "support/demo_picture.h"
#include "support/png_file.h"
#include "support/sha1_hex.h"

namespace {

namespace fs = std::filesystem;
using korvs_test::parse_probe;
using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "KorvsTolvaneRecomp [--bios <path>] [--rom <path>] [--hires-hero [folder]] [--battle-speed <x>] [game.toml]\n";

class ProgramEntryTest : public korvs_test::InstallTest {
protected:
    void lay_out_usual()
    {
        put("install/rom/game.gba", korvs_test::kUnpatched);
        put("install/bios/gba_bios.bin", korvs_test::kBios);
    }
};

struct HelpCase {
    const char* name;
    Args args;
    bool help;

    friend void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }
};

class ProgramEntryHelp : public ProgramEntryTest, public ::testing::WithParamInterface<HelpCase> {};

// Without help the launcher runs and, with nothing laid out, stops.
TEST_P(ProgramEntryHelp, AnswersOnlyTheHelpOptions)
{
    const auto r = run(KORVS_TEST_GAME, GetParam().args);
    if (GetParam().help) {
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.rfind(std::string(kUsage) + "\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("[korvs] Korvs Tolvane (USA) ROM not found."), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramEntryHelp,
                         ::testing::Values(HelpCase{"ShortAfterAPath", {"--no-window", "game.toml", "-h"}, true},
                                           HelpCase{"Long", {"--help", "--no-window"}, true},
                                           HelpCase{"ShortWithMore", {"--no-window", "-hx"}, false},
                                           HelpCase{"LongWithOneDash", {"--no-window", "--h"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramEntryTest, NoArgumentsAddTheWindowDefaultsAfterTheLauncher)
{
    lay_out_usual();
    const std::string probe = install_program(KORVS_ENTRY_PROBE);
    const auto r = run(probe, {});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(parse_probe(r.out).args, (Args{probe, "--rom", cache_path(), "--bios", at("install/bios/gba_bios.bin"),
                                             "--window", "--scale", "3", "--resize-view"}));
}

TEST_F(ProgramEntryTest, BattleSpeedIsConsumedAndAddsNoDefaults)
{
    lay_out_usual();
    const std::string probe = install_program(KORVS_ENTRY_PROBE);
    const auto r = run(probe, {"--battle-speed", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(parse_probe(r.out).args, (Args{probe, "--rom", cache_path(), "--bios", at("install/bios/gba_bios.bin")}));
}

// game.toml only beside the program moves the working folder there; one in
// the working folder keeps it.
class ProgramEntryFolder : public ProgramEntryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProgramEntryFolder, FollowsGameToml)
{
    lay_out_usual();
    const std::string probe = install_program(KORVS_ENTRY_PROBE);
    write("install/game.toml", "");
    if (GetParam()) write("work/game.toml", "");
    const auto r = run(probe, {"--no-window"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(parse_probe(r.out).cwd, GetParam() ? work_ : install_);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramEntryFolder, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "InBoth" : "OnlyBesideTheProgram"); });

#if defined(KORVS_GAME_HAS_NO_RELEASE)
TEST_F(ProgramEntryTest, BuildWithoutReleaseDataSaysWhichFileToSupply)
{
    lay_out_usual();
    const auto r = run(install_program(KORVS_NO_RELEASE_GAME), {"--no-window"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[korvs] This build carries no release data"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-DOSTREL_RELEASE_FILE=<release file>"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(cache_path()));
}
#endif

// The whole road on the test release: found in rom/, verified, patched,
// cached, run natively and its last frame dumped.
TEST_F(ProgramEntryTest, GameRunsFromTheCachedImage)
{
    lay_out_usual();
    const std::string game = install_program(KORVS_TEST_GAME);
    const std::string png = at("frame.png");
    const auto r = run(game, {"--no-window", "--frames", "30", "--dump-png", png}, {"SDL_AUDIODRIVER=dummy"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(read(cache_path()) == korvs_test::expected_patched_image());
    ostrel_test::PngImage image;
    ASSERT_TRUE(ostrel_test::read_png_file(png, &image));
    ASSERT_EQ(image.width, 240u);
    ASSERT_EQ(image.height, 160u);
    const ostrel_test::Picture expected = ostrel_test::expected_picture(ostrel_test::DemoView{});
    EXPECT_EQ(ostrel_test::first_pixel_difference(image.rgb, expected.rgb, "dumped", "expected"), "");
}

// When the image cannot be made, the launcher's reason is the last word: the
// session does not go on to the image remembered from an earlier run.
TEST_F(ProgramEntryTest, ImageThatCannotBeMadeEndsTheStartWithItsReason)
{
    lay_out_usual();
    const std::string game = install_program(KORVS_TEST_GAME);
    const auto first = run(game, {"--no-window", "--frames", "1"}, {"SDL_AUDIODRIVER=dummy"});
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(read(at("install/rom.cfg")), cache_path() + "\n");

    fs::remove_all(at("install/cache"));
    write("install/cache", "not a folder");
    const auto r = run(game, {"--no-window", "--frames", "1"}, {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(r.code, 1);
    const std::string line =
        "[korvs] could not write " + cache_path() + ": " + at("install/cache") + " is not a folder\n";
    EXPECT_TRUE(r.err.size() > line.size() && r.err.compare(r.err.size() - line.size(), line.size(), line) == 0)
        << r.err;
    EXPECT_EQ(r.err.find("rom.cfg"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// The session checks the BIOS against the release's digest as the launcher
// does: the launcher's BIOS runs without a line about it, and one given with
// --bios, which the launcher leaves alone, gets the mismatch warning.
TEST_F(ProgramEntryTest, SessionChecksTheBiosAgainstTheReleaseDigest)
{
    lay_out_usual();
    const std::string game = install_program(KORVS_TEST_GAME);
    const std::string release_bios_sha1 = ostrel_test::file_sha1(korvs_test::kBios);
    const auto checked = run(game, {"--no-window", "--frames", "1"}, {"SDL_AUDIODRIVER=dummy"});
    ASSERT_EQ(checked.code, 0) << checked.err;
    EXPECT_EQ(checked.err.find("GBA BIOS"), std::string::npos) << checked.err;
    EXPECT_NE(checked.out.find("bios_loaded sha1=" + release_bios_sha1 + " "), std::string::npos) << checked.out;

    // The test BIOS with its last (padding) byte changed still boots.
    std::string bios_bytes = read(korvs_test::kBios);
    bios_bytes.back() = static_cast<char>(bios_bytes.back() ^ 0x5A);
    const std::string other = write("other_bios.bin", bios_bytes);
    const auto warned = run(game, {"--no-window", "--frames", "1", "--bios", other}, {"SDL_AUDIODRIVER=dummy"});
    ASSERT_EQ(warned.code, 0) << warned.err;
    EXPECT_NE(warned.err.find("[ostrel:runtime] warning: GBA BIOS hash mismatch: SHA-1 got " +
                              ostrel_test::file_sha1(other) + " expected " + release_bios_sha1),
              std::string::npos)
        << warned.err;
    EXPECT_EQ(warned.err.find("not checked"), std::string::npos) << warned.err;
}

// The run options carry this game's widest validated view (426): a wider
// request is clamped to it.
TEST_F(ProgramEntryTest, WiderViewRequestIsClampedToTheGamesMaximum)
{
    lay_out_usual();
    const std::string game = install_program(KORVS_TEST_GAME);
    const std::string png = at("frame.png");
    const auto r = run(game, {"--no-window", "--frames", "2", "--view-width", "500", "--dump-png", png},
                       {"SDL_AUDIODRIVER=dummy"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("requested view 500x160 exceeds this game's validated maximum; clamping to 426x160"),
              std::string::npos)
        << r.err;
    ostrel_test::PngImage image;
    ASSERT_TRUE(ostrel_test::read_png_file(png, &image));
    EXPECT_EQ(image.width, 426u);
}

}  // namespace
