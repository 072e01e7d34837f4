// The launcher on our test release, through the entry probe installed into
// a fresh folder: the ROM search, the patch and its cache, --rom, and the
// BIOS. Fatal cases run with --no-window (no message box).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "support/sha1_hex.h"

namespace {

namespace fs = std::filesystem;
using korvs_test::parse_probe;
using Args = std::vector<std::string>;

constexpr const char* kApplying = "[korvs] applying the English retranslation to ";

class LauncherTest : public korvs_test::InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        probe_ = install_program(KORVS_ENTRY_PROBE);
    }

    // The dump and the BIOS in their usual folders beside the program.
    void lay_out_usual()
    {
        put("install/rom/game.gba", korvs_test::kUnpatched);
        put("install/bios/gba_bios.bin", korvs_test::kBios);
    }

    std::string bios_path() const { return at("install/bios/gba_bios.bin"); }

    std::string probe_;
};

TEST_F(LauncherTest, SearchPatchesCachesAndPointsTheSessionAtTheResults)
{
    lay_out_usual();
    const auto r = run(probe_, {"--no-window"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(parse_probe(r.out).args, (Args{probe_, "--no-window", "--rom", cache_path(), "--bios", bios_path()}));
    EXPECT_NE(r.err.find(kApplying + at("install/rom/game.gba") + " ...\n"), std::string::npos) << r.err;
    EXPECT_TRUE(read(cache_path()) == korvs_test::expected_patched_image());
    EXPECT_FALSE(fs::exists(cache_path() + ".part"));

    // A second start finds the valid cache and patches nothing.
    const auto again = run(probe_, {"--no-window"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err.find(kApplying), std::string::npos) << again.err;
    EXPECT_EQ(parse_probe(again.out).args, parse_probe(r.out).args);
}

// The folders in search order, below the test folder.
const char* const kSearchOrder[] = {"install/rom", "work/rom", "install", "work", "install/roms", "work/roms"};

class LauncherSearchOrder : public LauncherTest, public ::testing::WithParamInterface<int> {};

TEST_P(LauncherSearchOrder, TheEarlierFolderWins)
{
    const int i = GetParam();
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    const std::string first = put(std::string(kSearchOrder[i]) + "/first.gba", korvs_test::kUnpatched);
    if (i + 1 < 6) put(std::string(kSearchOrder[i + 1]) + "/second.gba", korvs_test::kUnpatched);
    const auto r = run(probe_, {"--no-window"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(kApplying + first + " ..."), std::string::npos) << r.err;
    const Args args = parse_probe(r.out).args;
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[3], cache_path());
}

INSTANTIATE_TEST_SUITE_P(Folders, LauncherSearchOrder, ::testing::Range(0, 6));

TEST_F(LauncherTest, SearchSkipsWhatIsNotTheDump)
{
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    // Earlier in the order: a capital extension, a wrong size, a wrong
    // digest, the patched image and a folder named like a dump.
    put("install/rom/upper.GBA", korvs_test::kUnpatched);
    write_sparse("install/rom/big.gba", (uint64_t{8} << 20) + 1);
    write_sparse("install/rom/zeros.gba", uint64_t{8} << 20);
    put("install/rom/patched.gba", korvs_test::kPatched);
    make_dir("work/rom/folder.gba");
    const std::string dump = put("install/roms/dump.gba", korvs_test::kUnpatched);
    const auto r = run(probe_, {"--no-window"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(kApplying + dump + " ..."), std::string::npos) << r.err;
}

struct FatalCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // test-folder path, source
    Args args;
    std::string message;  // after "[korvs] "

    friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kNotFound =
    "Korvs Tolvane (USA) ROM not found.\n\nPut your own dump of the game (a .gba file, USA version) in the "
    "\"rom\" folder next to this program, then start it again.";
const std::string kNoBios =
    "GBA BIOS not found.\n\nPut your own dump of the Game Boy Advance BIOS, named gba_bios.bin, in the "
    "\"bios\" folder next to this program, then start it again.";

std::string wrong_bios_message()
{
    return "The file bios/gba_bios.bin is not the GBA BIOS this program needs.\n\nIt must be the standard 16 KB "
           "Game Boy Advance BIOS (SHA-1 " +
           ostrel_test::file_sha1(korvs_test::kBios) + ").";
}

std::vector<FatalCase> fatal_cases()
{
    const std::string bios = korvs_test::kBios;
    const std::string dump = korvs_test::kUnpatched;
    return {
        {"NoRomAnywhere", {{"install/bios/gba_bios.bin", bios}}, {"--no-window"}, kNotFound},
        {"CapitalExtensionOnly",
         {{"install/rom/game.GBA", dump}, {"install/bios/gba_bios.bin", bios}},
         {"--no-window"},
         kNotFound},
        {"NoBios", {{"install/rom/game.gba", dump}}, {"--no-window"}, kNoBios},
        // The first BIOS that can be read decides, even with a good one later.
        {"WrongBiosBesideTheProgram",
         {{"install/rom/game.gba", dump}, {"install/bios/gba_bios.bin", dump}, {"work/bios/gba_bios.bin", bios}},
         {"--no-window"},
         wrong_bios_message()},
        {"BiosOfTheWrongSize",
         {{"install/rom/game.gba", dump}, {"install/bios/gba_bios.bin", korvs_test::kPatched}},
         {"--no-window"},
         wrong_bios_message()},
    };
}

class LauncherFatal : public LauncherTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(LauncherFatal, PrintsItsLineAndExitsWithOne)
{
    for (const auto& [to, from] : GetParam().files) put(to, from);
    const auto r = run(probe_, GetParam().args);
    EXPECT_EQ(r.code, 1);
    // The fatal line ends the output (a patch line may come before it).
    const std::string line = "[korvs] " + GetParam().message + "\n";
    EXPECT_TRUE(r.err.size() >= line.size() && r.err.compare(r.err.size() - line.size(), line.size(), line) == 0)
        << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherFatal, ::testing::ValuesIn(fatal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, WrongRomGivenWithRomIsFatalWithItsDigest)
{
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    const std::string other = write("work/other.gba", "not a dump");
    const auto r = run(probe_, {"--rom", other, "--no-window"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[korvs] This ROM is not the Korvs Tolvane (USA) dump this build needs:\n" + other + "\n(SHA-1 " +
                         ostrel_test::sha1_hex(std::string("not a dump")) + ")\n");
}

// A --rom file too large to be either image is the wrong file, refused
// before it is read; one that is not a regular file (a FIFO without a
// writer) is left to the session, without waiting on it.
TEST_F(LauncherTest, RomGivenWithRomIsReadWithinBounds)
{
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    const std::string huge = write_sparse("work/huge.gba", uint64_t{4} << 30);
    const auto r = run(probe_, {"--rom", huge, "--no-window"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[korvs] This ROM is not the Korvs Tolvane (USA) dump this build needs:\n" + huge +
                         ": too large: 4294967296 bytes, a ROM is at most 33554432 bytes\n");

    const std::string fifo = at("work/fifo.gba");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const auto left = run(probe_, {"--rom", fifo});
    ASSERT_EQ(left.code, 0) << left.err;
    EXPECT_EQ(parse_probe(left.out).args, (Args{probe_, "--rom", fifo, "--bios", bios_path()}));
}

// A gba_bios.bin far larger than any BIOS is not read, and decides as a
// wrong BIOS does; one that is not a regular file is passed over. Each says
// why first.
TEST_F(LauncherTest, BiosIsReadWithinBounds)
{
    put("install/rom/game.gba", korvs_test::kUnpatched);
    const std::string huge = write_sparse("install/bios/gba_bios.bin", uint64_t{2} << 20);
    put("work/bios/gba_bios.bin", korvs_test::kBios);
    const auto r = run(probe_, {"--no-window"});
    EXPECT_EQ(r.code, 1);
    const std::string refusal = "[korvs] " + huge + ": too large: 2097152 bytes, a BIOS is at most 1048576 bytes\n";
    EXPECT_NE(r.err.find(refusal + "[korvs] " + wrong_bios_message() + "\n"), std::string::npos) << r.err;

    fs::remove(huge);
    ASSERT_EQ(mkfifo(huge.c_str(), 0644), 0);
    const auto passed = run(probe_, {"--no-window"});
    ASSERT_EQ(passed.code, 0) << passed.err;
    EXPECT_NE(passed.err.find("[korvs] " + huge + ": not a regular file\n"), std::string::npos) << passed.err;
    EXPECT_EQ(parse_probe(passed.out).args.back(), at("work/bios/gba_bios.bin"));
}

TEST_F(LauncherTest, PatchedImageGivenWithRomIsTakenAsItIs)
{
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    const std::string patched = put("work/patched.gba", korvs_test::kPatched);
    const auto r = run(probe_, {"--rom", patched});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(parse_probe(r.out).args, (Args{probe_, "--rom", patched, "--bios", bios_path()}));
    EXPECT_EQ(r.err.find(kApplying), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(at("install/cache")));
}

TEST_F(LauncherTest, DumpGivenWithRomBecomesTheCachePath)
{
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    const std::string dump = put("work/dump.gba", korvs_test::kUnpatched);
    // The last "--rom" with a value counts.
    const auto first = run(probe_, {"--rom", "elsewhere.gba", "--rom", dump});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(parse_probe(first.out).args,
              (Args{probe_, "--rom", "elsewhere.gba", "--rom", cache_path(), "--bios", bios_path()}));
    EXPECT_NE(first.err.find(kApplying + dump + " ..."), std::string::npos) << first.err;

    // With the cache valid: no patching, the same replacement.
    const auto second = run(probe_, {"--rom", dump});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.err.find(kApplying), std::string::npos) << second.err;
    EXPECT_EQ(parse_probe(second.out).args, (Args{probe_, "--rom", cache_path(), "--bios", bios_path()}));
}

TEST_F(LauncherTest, RomThatCannotBeOpenedIsLeftToTheSession)
{
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    const auto r = run(probe_, {"--rom", "missing.gba"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(parse_probe(r.out).args, (Args{probe_, "--rom", "missing.gba", "--bios", bios_path()}));
}

TEST_F(LauncherTest, TrailingRomWithoutValueIsIgnoredAndTheSearchRuns)
{
    lay_out_usual();
    const auto r = run(probe_, {"--no-window", "--rom"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(parse_probe(r.out).args,
              (Args{probe_, "--no-window", "--rom", "--rom", cache_path(), "--bios", bios_path()}));
}

TEST_F(LauncherTest, GivenBiosIsNotSearched)
{
    put("install/rom/game.gba", korvs_test::kUnpatched);
    const auto r = run(probe_, {"--bios", "mine.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(parse_probe(r.out).args, (Args{probe_, "--bios", "mine.bin", "--rom", cache_path()}));
}

TEST_F(LauncherTest, BiosInTheWorkingFolderIsFoundSecond)
{
    put("install/rom/game.gba", korvs_test::kUnpatched);
    const std::string bios = put("work/bios/gba_bios.bin", korvs_test::kBios);
    const auto r = run(probe_, {});
    ASSERT_EQ(r.code, 0) << r.err;
    const Args args = parse_probe(r.out).args;
    ASSERT_GE(args.size(), 5u);
    EXPECT_EQ(args[3], "--bios");
    EXPECT_EQ(args[4], bios);
}

// A damaged cache (wrong size, or the right size with a wrong byte) is
// patched again and replaced.
class LauncherDamagedCache : public LauncherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LauncherDamagedCache, IsRebuilt)
{
    lay_out_usual();
    std::string damaged = korvs_test::expected_patched_image();
    if (GetParam()) {
        damaged[0x1000] ^= 0x01;
    } else {
        damaged.resize(damaged.size() / 2);
    }
    write("install/cache/" + std::string(korvs_test::kCacheName), damaged);
    const auto r = run(probe_, {});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(kApplying), std::string::npos) << r.err;
    EXPECT_TRUE(read(cache_path()) == korvs_test::expected_patched_image());
    EXPECT_EQ(parse_probe(r.out).args[2], cache_path());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LauncherDamagedCache, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "WrongByte" : "WrongSize"); });

// A search that found the dump but cannot make the image has nothing to
// hand the session: the reason ends the start. Given with --rom, the dump's
// path stays and the session refuses it by its digest.
TEST_F(LauncherTest, CacheThatCannotBeWrittenEndsASearchAndLeavesAGivenDump)
{
    lay_out_usual();
    // A folder where the cache file belongs: the rename cannot replace it.
    make_dir("install/cache/" + std::string(korvs_test::kCacheName));
    const auto r = run(probe_, {"--no-window"});
    EXPECT_EQ(r.code, 1);
    const std::string line = "[korvs] could not write " + cache_path() + ": cannot rename " + cache_path() +
                             ".part to the cache file: Is a directory\n";
    EXPECT_TRUE(r.err.size() > line.size() && r.err.compare(r.err.size() - line.size(), line.size(), line) == 0)
        << r.err;
    EXPECT_EQ(r.err.find(line), r.err.size() - line.size()) << "said once: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(cache_path() + ".part"));

    // Given with --rom, the dump's path stays.
    const std::string dump = at("install/rom/game.gba");
    const auto given = run(probe_, {"--rom", dump});
    ASSERT_EQ(given.code, 0) << given.err;
    EXPECT_NE(given.err.find(line), std::string::npos) << given.err;
    EXPECT_EQ(parse_probe(given.out).args, (Args{probe_, "--rom", dump, "--bios", bios_path()}));
}

TEST_F(LauncherTest, CacheFolderThatIsAFileIsTheReasonGiven)
{
    lay_out_usual();
    write("install/cache", "not a folder");
    const auto r = run(probe_, {"--no-window"});
    EXPECT_EQ(r.code, 1);
    const std::string line =
        "[korvs] could not write " + cache_path() + ": " + at("install/cache") + " is not a folder\n";
    EXPECT_TRUE(r.err.size() > line.size() && r.err.compare(r.err.size() - line.size(), line.size(), line) == 0)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// .gba files in the search folders that are not the dump are named with
// their digests and sizes, not reported as nothing found.
TEST_F(LauncherTest, WrongImagesFoundAreNamedWithTheirDigests)
{
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    const std::string patched = put("install/rom/patched.gba", korvs_test::kPatched);
    const std::string zeros = write_sparse("work/rom/zeros\x1B[2J.gba", uint64_t{8} << 20);
    const auto r = run(probe_, {"--no-window"});
    EXPECT_EQ(r.code, 1);
    const std::string escaped = at("work/rom/zeros\\x1B[2J.gba");
    const std::string line =
        "[korvs] No .gba file found is the Korvs Tolvane (USA) dump this build needs:\n" + patched + "\n(SHA-1 " +
        ostrel_test::file_sha1(korvs_test::kPatched) + ", " + std::to_string(fs::file_size(patched)) + " bytes)\n" +
        escaped + "\n(SHA-1 " + ostrel_test::sha1_hex(std::string(size_t{8} << 20, '\0')) +
        ", 8388608 bytes)\n\nPut your own dump of the game (a .gba file, USA version, 8388608 bytes) in the \"rom\" "
        "folder next to this program, then start it again.\n";
    EXPECT_EQ(r.err, line);
    EXPECT_NE(zeros, escaped);
}

// Run from the program's own folder, the search's folders beside the
// program and in the working folder are the same: each image is named once.
TEST_F(LauncherTest, WrongImagesAreNamedOnceWhenTheWorkingFolderIsTheProgramsFolder)
{
    put("install/bios/gba_bios.bin", korvs_test::kBios);
    const std::string in_rom = write("install/rom/short.gba", "short");
    const std::string beside = write("install/other.gba", "other");
    const auto r = run_in(install_, probe_, {"--no-window"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[korvs] No .gba file found is the Korvs Tolvane (USA) dump this build needs:\n" + in_rom +
                         "\n(SHA-1 " + ostrel_test::sha1_hex(std::string("short")) + ", 5 bytes)\n" + beside +
                         "\n(SHA-1 " + ostrel_test::sha1_hex(std::string("other")) +
                         ", 5 bytes)\n\nPut your own dump of the game (a .gba file, USA version, 8388608 bytes) in "
                         "the \"rom\" folder next to this program, then start it again.\n");
}

TEST_F(LauncherTest, StaleTemporaryLinkIsReplacedNotFollowed)
{
    lay_out_usual();
    const std::string victim = write("victim.txt", "keep me");
    make_dir("install/cache");
    fs::create_symlink(victim, cache_path() + ".part");
    const auto r = run(probe_, {});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_TRUE(read(cache_path()) == korvs_test::expected_patched_image());
    EXPECT_FALSE(fs::is_symlink(cache_path()));
}

}  // namespace
