/*
 * Checks how a session finds, verifies and remembers its BIOS and ROM files. A config is turned
 * into a spec, and the resolver tries the given path, then the path remembered beside the program,
 * then a file picker, verifying each candidate against the spec. The session-wide step does this
 * for the BIOS first and the ROM second, writes the found paths back into the config and can hold
 * the ROM's bytes for the later load. Tests work in a temporary folder, mostly with a scripted
 * user interface in place of real dialogs, and with its "app" subfolder as the program's home.
 */
#include "session/start/rom_resolution.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/exe_path.h"
#include "platform/printable_text.h"
#include "session/start/command_line.h"
#include "support/digests.h"
#include "support/temp_dir.h"

namespace {

using ostrel::InputFileResult;
using ostrel::InputFileSpec;
using ostrel::MessageBoxIcon;
using ostrel_test::kAbcSha1;
using ostrel_test::kDigitsCrc;
using ostrel_test::kOtherSha1;

// Reference digests of the test inputs (FIPS 180 / zlib check values).
constexpr const char* kZeroBiosSha1 = "897256b6709e1a4da9daba92b6bde39ccfccd8c1";  // 16384 zero bytes
constexpr uint32_t kZeroBiosCrc = 0xAB54D286;
constexpr const char* kDigitsSha1 = "f7c3bc1d808e04732adf679965ccc34ca7ae3441";  // "123456789"
// Follows the mismatch report when the file is accepted all the same. A strict spec turns the
// report into an error, and this ending is then left out.
constexpr const char* kProceeding =
    "\n\nThis is not the recompiled-against image. Behavior is undefined; proceeding anyway.";

std::vector<uint8_t> zeros(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

// Scripted picker answers and a record of every picker call and notice.
struct FakeUi {
    struct Notice {
        std::string text;
        std::string caption;
        MessageBoxIcon icon;
    };
    std::deque<std::string> picks;  // "" = cancel
    std::vector<ostrel::OpenFileRequest> requests;
    // Titles are copied into strings of their own, so they can be read after the spec that
    // supplied them is gone.
    std::vector<std::string> titles;
    std::vector<Notice> notices;
    std::vector<std::string> notes;  // the resolver's lines for the user

    // The three callbacks hold a pointer to this object, so the FakeUi has to outlive the returned
    // value and must not be moved while that is in use.
    ostrel::InputFileUi ui()
    {
        ostrel::InputFileUi u;
        u.pick_file = [this](const ostrel::OpenFileRequest& request, std::string* path) {
            requests.push_back(request);
            titles.push_back(request.title);
            // An exhausted script counts as a cancel. A test that queues no picks therefore sees
            // the search end at the picker instead of looping.
            if (picks.empty()) return false;
            *path = picks.front();
            picks.pop_front();
            // An empty scripted pick is taken from the queue and then reported as a cancel too, so
            // a test can place a cancel after other answers.
            return !path->empty();
        };
        u.show_message = [this](const std::string& text, const std::string& caption, MessageBoxIcon icon) {
            notices.push_back({text, caption, icon});
        };
        u.note = [this](const std::string& line) { notes.push_back(line); };
        return u;
    }
};

// Splits a NUL-separated picker filter list into its entries.
std::vector<std::string> filter_entries(const char* filter)
{
    std::vector<std::string> out;
    // Steps over each entry and its NUL and stops at an empty entry, which is how such a list
    // ends. "A\0*.a\0" with the literal's own closing NUL gives "A" and "*.a". A list without that
    // second NUL would be read past its end.
    for (const char* p = filter; *p != '\0'; p += out.back().size() + 1) out.emplace_back(p);
    return out;
}

class RomResolution : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // Only the folder part matters, since the remembered files are kept there. The program
        // itself is not created.
        program = make_dir("app") + "/ostrel-game";
    }

    // An empty digest makes the spec fall back to the built-in one, so a test that wants a certain
    // outcome of the digest check passes its own.
    InputFileSpec bios_spec(const std::string& sha1 = "") const
    {
        ostrel::SessionConfig config;
        config.bios_sha1 = sha1;
        return ostrel::bios_input_spec(config);
    }

    // A spec with nothing expected beyond a readable file: no size, digest or strictness is set
    // here, and remembering stays off, which one test below relies on.
    InputFileSpec plain_spec() const
    {
        InputFileSpec spec;
        spec.label = "thing";
        spec.cfg_name = "thing.cfg";
        return spec;
    }

    std::string bios_cfg() const { return at("app/bios.cfg"); }

    std::string program;
};

TEST_F(RomResolution, Crc32HexIsEightUpperCaseDigits)
{
    EXPECT_EQ(ostrel::crc32_hex(kDigitsCrc), "CBF43926");
    EXPECT_EQ(ostrel::crc32_hex(0), "00000000");
    // Small values are padded with zeros to the full eight digits, so reports and expected values
    // line up.
    EXPECT_EQ(ostrel::crc32_hex(0xAB), "000000AB");
}

TEST_F(RomResolution, SpecsForBiosAndRom)
{
    const InputFileSpec bios = bios_spec();
    EXPECT_EQ(bios.label, "GBA BIOS");
    EXPECT_EQ(bios.dialog_title, "Select your GBA BIOS dump (gba_bios.bin)");
    EXPECT_EQ(bios.cfg_name, "bios.cfg");
    EXPECT_EQ(bios.expected_size, 16384u);
    EXPECT_EQ(bios.expected_sha1, ostrel::kBuiltinBiosSha1);
    EXPECT_FALSE(bios.strict);
    EXPECT_TRUE(bios.remember);
    EXPECT_EQ(filter_entries(bios.filter),
              (std::vector<std::string>{"GBA BIOS (*.bin;*.BIN)", "*.bin;*.BIN", "All Files (*.*)", "*.*"}));
    // The configured digest is passed on as given, even when it is far too short for a SHA-1. The
    // comparison later treats it as a mismatch.
    EXPECT_EQ(bios_spec("F00").expected_sha1, "F00");

    ostrel::SessionConfig config;
    config.rom_sha1 = kAbcSha1;
    config.rom_crc32 = 7;
    InputFileSpec rom = ostrel::rom_input_spec(config);
    EXPECT_EQ(rom.label, "game ROM");
    EXPECT_EQ(rom.dialog_title, "Select the game ROM (.gba)");
    EXPECT_EQ(rom.cfg_name, "rom.cfg");
    // A size of 0 means that no size is expected, as ROMs differ in length; the BIOS has to have
    // its 16384 bytes exactly.
    EXPECT_EQ(rom.expected_size, 0u);
    EXPECT_EQ(rom.expected_sha1, kAbcSha1);
    EXPECT_EQ(rom.expected_crc32, 7u);
    EXPECT_FALSE(rom.strict);
    EXPECT_TRUE(rom.remember);
    EXPECT_EQ(filter_entries(rom.filter),
              (std::vector<std::string>{"GBA ROM (*.gba;*.GBA)", "*.gba;*.GBA", "All Files (*.*)", "*.*"}));
    config.short_name = "Demo";
    // The game's short name replaces the general label, which starts the messages about the file;
    // without one the label stays "game ROM".
    EXPECT_EQ(ostrel::rom_input_spec(config).label, "Demo");
    // game.toml's name starts the lines about the ROM: no control byte reaches the terminal.
    config.short_name = "De\x1b[2Jmo";
    EXPECT_EQ(ostrel::rom_input_spec(config).label, ostrel::printable_text("De\x1b[2Jmo"));
    // The line above compares with printable_text's own result. This one makes sure that the
    // escape byte is really gone, whatever that function returns.
    EXPECT_EQ(ostrel::rom_input_spec(config).label.find('\x1b'), std::string::npos);
}

// Runs one table through verify_input_file: matching digests pass in silence, a mismatch passes
// with a warning, and under a strict spec the same mismatch becomes an error without a warning.
TEST_F(RomResolution, VerifyChecksSizeAndDigests)
{
    const std::string bios = write_bytes("bios.bin", zeros(16384));
    const std::string digits = write("digits.gba", "123456789");
    const std::string abc = write("abc.gba", "abc");
    struct Case {
        const char* name;
        std::string path;
        InputFileSpec spec;
        bool ok;
        std::string warning;
        std::string error;
    };
    InputFileSpec rom = plain_spec();
    rom.label = "game ROM";
    // The spec comes in by value, so each call changes and returns a copy, and the base spec stays
    // fit for the next row.
    auto with = [](InputFileSpec s, const std::string& sha1, uint32_t crc, bool strict = false) {
        s.expected_sha1 = sha1;
        s.expected_crc32 = crc;
        s.strict = strict;
        return s;
    };
    // The report gives both digests that were computed but adds an "expected" line only for the
    // one that was asked for. Here that is the SHA-1, in the report below the CRC32.
    const std::string wrong_sha_report = "GBA BIOS hash mismatch:\n  SHA-1 got " + std::string(kZeroBiosSha1) +
                                         "\n        expected " + kOtherSha1 + "\n  CRC32 got AB54D286";
    const std::string crc_report = "game ROM hash mismatch:\n  SHA-1 got " + std::string(kDigitsSha1) +
                                   "\n  CRC32 got CBF43926\n        expected 12345678";
    // Comparison ignores the case of hex digits but wants the full length: the first 39 of 40
    // digits are a mismatch, not a match by prefix. An expected CRC32 of 0 stands for none given,
    // so even the strict row with it passes.
    const Case cases[] = {
        {"any digest", bios, bios_spec(), true, "", ""},
        {"upper-case expected", bios, with(bios_spec(), "897256B6709E1A4DA9DABA92B6BDE39CCFCCD8C1", kZeroBiosCrc), true,
         "", ""},
        {"wrong digest warns", bios, with(bios_spec(), kOtherSha1, 0), true, wrong_sha_report + kProceeding, ""},
        {"wrong digest strict", bios, with(bios_spec(), kOtherSha1, 0, true), false, "", wrong_sha_report},
        {"shorter expected digest", bios, with(bios_spec(), std::string(kZeroBiosSha1).substr(0, 39), 0), true,
         "GBA BIOS hash mismatch:\n  SHA-1 got " + std::string(kZeroBiosSha1) + "\n        expected " +
             std::string(kZeroBiosSha1).substr(0, 39) + "\n  CRC32 got AB54D286" + kProceeding,
         ""},
        // The expected digest comes from the command line or game.toml: its
        // control bytes are escaped, for the message box as for the terminal.
        {"expected digest with control bytes", bios, with(bios_spec(), "abc\x1B[2J\n", 0, true), false, "",
         "GBA BIOS hash mismatch:\n  SHA-1 got " + std::string(kZeroBiosSha1) +
             "\n        expected abc\\x1B[2J\\x0A\n  CRC32 got AB54D286"},
        {"rom sha1 matches", abc, with(rom, kAbcSha1, 0), true, "", ""},
        {"rom crc matches", digits, with(rom, kDigitsSha1, kDigitsCrc), true, "", ""},
        {"rom crc differs", digits, with(rom, "", 0x12345678), true, crc_report + kProceeding, ""},
        {"rom crc 0 never checked", digits, with(rom, "", 0, true), true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InputFileResult r = ostrel::verify_input_file(c.path, c.spec);
        EXPECT_EQ(r.ok, c.ok);
        // The path is reported as it was given, for refused files as well as accepted ones.
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.warning, c.warning);
        EXPECT_EQ(r.error, c.error);
    }
    const InputFileResult r = ostrel::verify_input_file(bios, bios_spec());
    EXPECT_EQ(r.sha1, kZeroBiosSha1);
    EXPECT_EQ(r.crc32, kZeroBiosCrc);
    // The bytes read for hashing are kept in the result, so a caller can use what was verified
    // without opening the file again.
    EXPECT_EQ(r.bytes, zeros(16384));
    EXPECT_EQ(r.size, 16384u);
}

TEST_F(RomResolution, VerifyRefusesUnreadableEmptyAndWrongSizedFiles)
{
    struct Case {
        std::string path;
        InputFileSpec spec;
        std::string error;
    };
    // One byte below and one above the 16384 that the spec wants, so a check that tested only one
    // direction would let one of the two through.
    const std::string short_bios = write_bytes("short.bin", zeros(16383));
    const std::string long_bios = write_bytes("long.bin", zeros(16385));
    const std::string empty = write("empty.gba", "");
    const std::string folder = make_dir("folder.bin");
    // An empty file opens but counts as a failed read. A folder and a device such as /dev/zero are
    // already refused at the opening; a device that yields zeros without end must not be read to
    // its end.
    const Case cases[] = {
        {short_bios, bios_spec(), "GBA BIOS size mismatch: got 16383 bytes, expected 16384 bytes."},
        {long_bios, bios_spec(), "GBA BIOS size mismatch: got 16385 bytes, expected 16384 bytes."},
        {empty, plain_spec(), "read failed: " + empty},
        {at("missing.bin"), bios_spec(), "open failed: " + at("missing.bin")},
        {folder, bios_spec(), "open failed: " + folder},
        {"/dev/zero", plain_spec(), "open failed: /dev/zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const InputFileResult r = ostrel::verify_input_file(c.path, c.spec);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        // A refused file leaves neither bytes nor a digest behind, so a caller cannot use half a
        // result by mistake.
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_TRUE(r.sha1.empty());
    }
}

TEST_F(RomResolution, OversizedRomIsLeftUnreadForTheImageSizeCheck)
{
    // The file is sparse: it has its full length of 67108865 bytes, one more than the limit of 64
    // MiB, without that much being written.
    const std::string big = write_sparse("big.gba", ostrel::kRomMaxSize + 1);
    ostrel::SessionConfig config;
    config.rom_sha1 = kAbcSha1;
    const InputFileSpec spec = ostrel::rom_input_spec(config);
    const InputFileResult r = ostrel::verify_input_file(big, spec);
    // Accepted but not read: with no bytes there is no digest to compare, so the expected SHA-1
    // plays no part. The size is still reported, and refusing the file is left to read_rom_image.
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(r.size, ostrel::kRomMaxSize + 1);

    // A strict spec promises a checked digest. As a file this large is not hashed, the promise
    // cannot be kept and the file is refused.
    InputFileSpec strict = spec;
    strict.strict = true;
    const InputFileResult refused = ostrel::verify_input_file(big, strict);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "game ROM is too large to verify: 67108865 bytes.");

    std::vector<uint8_t> image{1, 2, 3};
    std::string error;
    EXPECT_FALSE(ostrel::read_rom_image(big, image, &error));
    EXPECT_EQ(error, "invalid ROM size: 67108865 bytes");
}

TEST_F(RomResolution, RomImageSizeLimits)
{
    struct Case {
        uint64_t size;
        bool ok;
    };
    // Both ends of the range are tried from each side. 192 bytes is the length of a GBA cartridge
    // header, so a shorter file cannot hold a whole one; the largest allowed size itself is still
    // accepted.
    const Case cases[] = {{191, false}, {192, true}, {ostrel::kRomMaxSize, true}, {ostrel::kRomMaxSize + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = write_sparse("rom.gba", c.size);
        std::vector<uint8_t> image;
        std::string error;
        EXPECT_EQ(ostrel::read_rom_image(path, image, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(image.size(), c.size);
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_EQ(error, "invalid ROM size: " + std::to_string(c.size) + " bytes");
            EXPECT_TRUE(image.empty());
        }
    }
}

TEST_F(RomResolution, WholeFileReaders)
{
    // The length is given because the text holds a NUL; a string built from the literal alone
    // would end after the "a".
    const std::string file = write("data.bin", std::string("a\0b\r\n", 5));
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(ostrel::read_file_bytes(file, bytes, &error));
    // The NUL and the CR LF pair come back as they are, so the reader works in binary and does not
    // translate line ends.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 0, 'b', '\r', '\n'}));
    EXPECT_EQ(ostrel::input_file_read(file, &error), bytes);

    const std::string folder = make_dir("dir");
    // A missing file and a folder get the same answer from each reader, but the wording differs:
    // "could not open" from two of them, "open failed" from input_file_read, which returns an
    // empty vector instead of false.
    for (const std::string& bad : {at("none.bin"), folder}) {
        EXPECT_FALSE(ostrel::read_file_bytes(bad, bytes, &error));
        EXPECT_EQ(error, "could not open " + bad);
        EXPECT_FALSE(ostrel::read_rom_image(bad, bytes, &error));
        EXPECT_EQ(error, "could not open " + bad);
        EXPECT_TRUE(ostrel::input_file_read(bad, &error).empty());
        EXPECT_EQ(error, "open failed: " + bad);
    }
    // The error argument is optional: a null pointer must not be written through.
    EXPECT_FALSE(ostrel::read_file_bytes(folder, bytes, nullptr));

    // Here an empty file is a success with no bytes, while verify_input_file calls the same thing
    // a failed read.
    ASSERT_TRUE(ostrel::read_file_bytes(write("empty", ""), bytes, &error));
    EXPECT_TRUE(bytes.empty());
}

TEST_F(RomResolution, SettingsPathThatVerifiesIsRemembered)
{
    const std::string bios = write_bytes("dumps/bios.bin", zeros(16384));
    FakeUi fake;
    // The expected digest is deliberately another one. The file is accepted with a warning because
    // the spec is not strict, and that is enough for its path to be remembered.
    const InputFileResult r = ostrel::resolve_input_file(bios, bios_spec(kOtherSha1), program, fake.ui());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, bios);
    EXPECT_FALSE(r.warning.empty());
    // From the settings the warning is not shown, and no picker opens.
    EXPECT_TRUE(fake.notices.empty());
    EXPECT_TRUE(fake.requests.empty());
    EXPECT_EQ(read(bios_cfg()), bios + "\n");
}

TEST_F(RomResolution, RememberedPathIsUsedWithoutRewriting)
{
    const std::string bios = write_bytes("dumps/bios.bin", zeros(16384));
    // Only the first line counts, and its CR is not part of the path. The second line also serves
    // as a marker: it would be lost if the file were written again.
    const std::string cfg_text = bios + "\r\nsecond line ignored\n";
    write("app/bios.cfg", cfg_text);
    // A folder in the settings exists, fails to open, and is passed over.
    const std::string folder = make_dir("not-a-bios");
    FakeUi fake;
    const InputFileResult r = ostrel::resolve_input_file(folder, bios_spec(), program, fake.ui());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, bios);
    EXPECT_TRUE(fake.requests.empty());
    // The path came from this file, so there is nothing new to store, and the text stays as it was
    // down to its line ends.
    EXPECT_EQ(read(bios_cfg()), cfg_text);
}

TEST_F(RomResolution, CancelledPickerEndsTheSearch)
{
    write("app/bios.cfg", at("gone.bin") + "\n");
    // 100 bytes instead of 16384. Together with the remembered path that does not exist, both
    // sources before the picker fail, and the empty pick queue then cancels the picker.
    const std::string bad_option = write_bytes("small.bin", zeros(100));
    FakeUi fake;
    const InputFileResult r = ostrel::resolve_input_file(bad_option, bios_spec(), program, fake.ui());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.path, "");
    // The cancel stays the cause; every file passed over on the way is named.
    EXPECT_EQ(r.error, "GBA BIOS: no file selected (dialog cancelled). Give --bios FILE. Tried: " + bad_option +
                           " (command line): wrong size (100 bytes, expected 16384); " + at("gone.bin") +
                           " (bios.cfg): missing.");
    EXPECT_EQ(r.passed_over.size(), 2u);
    // A cancel ends the search after one request. Asking again would leave the user no way out of
    // the dialog.
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.titles[0], "Select your GBA BIOS dump (gba_bios.bin)");
    EXPECT_EQ(filter_entries(fake.requests[0].filter)[0], "GBA BIOS (*.bin;*.BIN)");
    EXPECT_EQ(fake.requests[0].flags, 0x1808u);
    // Failed candidates give no notice of their own.
    EXPECT_TRUE(fake.notices.empty());
}

// A file of the wrong size brings a notice and another round of the picker. The second pick is
// accepted with a digest warning, as a mismatch does not send the user back.
TEST_F(RomResolution, PickerRetriesUntilAnAcceptableFile)
{
    const std::string small = write_bytes("small.bin", zeros(16383));
    const std::string good = write_bytes("good.bin", zeros(16384));
    FakeUi fake;
    fake.picks = {small, good};
    const InputFileResult r = ostrel::resolve_input_file("", bios_spec(kOtherSha1), program, fake.ui());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, good);
    EXPECT_EQ(fake.requests.size(), 2u);
    ASSERT_EQ(fake.notices.size(), 2u);
    EXPECT_EQ(fake.notices[0].text,
              "GBA BIOS size mismatch: got 16383 bytes, expected 16384 bytes.\n\nPlease pick a different file.");
    EXPECT_EQ(fake.notices[0].caption, "GBA BIOS");
    EXPECT_EQ(fake.notices[0].icon, MessageBoxIcon::kError);
    // For a picked file the digest warning is shown in a box, unlike for a path from the settings,
    // where it is only returned in the result.
    EXPECT_EQ(fake.notices[1].text, r.warning);
    EXPECT_EQ(fake.notices[1].caption, "GBA BIOS");
    EXPECT_EQ(fake.notices[1].icon, MessageBoxIcon::kWarning);
    // Only the accepted file is remembered; the refused first pick leaves no trace.
    EXPECT_EQ(read(bios_cfg()), good + "\n");
}

TEST_F(RomResolution, PickedFileWithMatchingDigestShowsNothing)
{
    const std::string good = write_bytes("good.bin", zeros(16384));
    FakeUi fake;
    fake.picks = {good};
    // The expected digest is that of 16384 zero bytes, so the picked file matches and neither an
    // error nor a warning is due.
    const InputFileResult r = ostrel::resolve_input_file("", bios_spec(kZeroBiosSha1), program, fake.ui());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(fake.notices.empty());
    EXPECT_TRUE(r.warning.empty());
}

TEST_F(RomResolution, ProgramPathWithoutFolderUsesTheCurrentFolder)
{
    const std::string bios = write_bytes("bios.bin", zeros(16384));
    FakeUi fake;
    // A bare program name has no folder part, so the remembered file goes into the current folder,
    // which is the test's own, and not into "app".
    ASSERT_TRUE(ostrel::resolve_input_file(bios, bios_spec(), "ostrel-game", fake.ui()).ok);
    EXPECT_EQ(read(at("bios.cfg")), bios + "\n");
    EXPECT_FALSE(std::filesystem::exists(bios_cfg()));

    // And the next run finds it there.
    const InputFileResult again = ostrel::resolve_input_file("", bios_spec(), "", fake.ui());
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.path, bios);
    EXPECT_TRUE(fake.requests.empty());
    // Without a folder part the answer is "." as it stands, while a relative folder is made
    // absolute, as the last of these three lines shows.
    EXPECT_EQ(ostrel::program_folder(""), ".");
    EXPECT_EQ(ostrel::program_folder("prog"), ".");
    EXPECT_EQ(ostrel::program_folder("app/prog"), at("app"));
}

TEST_F(RomResolution, RememberingOffReadsAndWritesNoFile)
{
    const std::string file = write("thing.dat", "abc");
    // A remembered file that would lead straight to a good path. The spec does not ask for
    // remembering, so the search must go past it to the picker, which the single request proves.
    write("app/thing.cfg", file + "\n");
    InputFileSpec spec = plain_spec();
    FakeUi fake;
    EXPECT_FALSE(ostrel::resolve_input_file("", spec, program, fake.ui()).ok);
    EXPECT_EQ(fake.requests.size(), 1u);

    // Removed so that the next check starts without the file; if it is there afterwards, the
    // resolver wrote it.
    std::filesystem::remove(at("app/thing.cfg"));
    ASSERT_TRUE(ostrel::resolve_input_file(file, spec, program, fake.ui()).ok);
    EXPECT_FALSE(std::filesystem::exists(at("app/thing.cfg")));
}

TEST_F(RomResolution, RememberedFileOddities)
{
    const std::string bios = write_bytes("bios.bin", zeros(16384));
    struct Case {
        const char* name;
        std::string cfg_text;
        bool found;
    };
    // Line ends after the path are cut off however many there are, and a missing one does no harm.
    // A blank first line is not skipped to reach the path on the second, and a line of 5000
    // characters is not used as a path.
    const Case cases[] = {
        {"crlf", bios + "\r\n", true},
        {"no line break", bios, true},
        {"several line ends", bios + "\r\r\n\n", true},
        {"empty", "", false},
        {"blank first line", "\n" + bios + "\n", false},
        {"overlong line", std::string(5000, 'x') + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("app/bios.cfg", c.cfg_text);
        FakeUi fake;
        const InputFileResult r = ostrel::resolve_input_file("", bios_spec(), program, fake.ui());
        EXPECT_EQ(r.ok, c.found);
        // A usable line avoids the picker altogether. In the other rows the picker is asked once,
        // and its empty queue cancels the search.
        EXPECT_EQ(fake.requests.size(), c.found ? 0u : 1u);
    }
    // A folder named bios.cfg neither opens nor takes a new path.
    std::filesystem::remove(bios_cfg());
    make_dir("app/bios.cfg");
    FakeUi fake;
    // Neither the unreadable remembered file nor the failed attempt to store the new path may
    // spoil the result: the given BIOS is good and the session can run.
    EXPECT_TRUE(ostrel::resolve_input_file(bios, bios_spec(), program, fake.ui()).ok);
    EXPECT_TRUE(std::filesystem::is_directory(bios_cfg()));
}

// bios.cfg and rom.cfg are replaced whole, like the save file.
TEST_F(RomResolution, RememberedPathFileIsReplacedWhole)
{
    namespace fs = std::filesystem;
    const std::string cfg = bios_cfg();

    // A link planted at the temporary's name is not followed.
    write("victim", "not the remembered path");
    // The new text is first written to a file beside the old one, with ".tmp" added to its name.
    // If that write followed the link, the victim's text would be replaced.
    fs::create_symlink(at("victim"), cfg + ".tmp");
    ostrel::remember_input_path(cfg, "/first/bios.bin");
    EXPECT_EQ(read(cfg), "/first/bios.bin\n");
    EXPECT_EQ(read(at("victim")), "not the remembered path");
    // symlink_status looks at the name itself and not at what it points to, so a link left behind
    // would be seen even if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cfg + ".tmp")));

    // A failed replace is silent and leaves the old file.
    make_dir("app/bios.cfg.tmp");
    testing::internal::CaptureStderr();
    ostrel::remember_input_path(cfg, "/second/bios.bin");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read(cfg), "/first/bios.bin\n");
    fs::remove(cfg + ".tmp");

    // A linked file is updated where it lives.
    write("shared/bios.cfg", "/old/bios.bin\n");
    fs::remove(cfg);
    // The remembered file is now a link into another folder. Replacing it by a plain rename would
    // turn the link into a file of its own and leave the shared one out of date.
    fs::create_symlink(at("shared/bios.cfg"), cfg);
    ostrel::remember_input_path(cfg, "/third/bios.bin");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cfg)));
    EXPECT_EQ(read(at("shared/bios.cfg")), "/third/bios.bin\n");
}

// This platform has no picker: the search ends in the quiet form's words
// for the first path tried, never in a dialog that was not shown.
TEST_F(RomResolution, WithoutAPickerTheFirstPathTriedSaysWhy)
{
    // The expected texts hold only where no picker exists. With one, the search would end in the
    // words for a cancelled dialog.
    ASSERT_FALSE(ostrel::file_dialog_available());
    const std::string short_bios = write_bytes("short.bin", zeros(100));
    const std::string empty = write("empty.bin", "");
    struct Case {
        std::string option;
        std::string remembered;  // bios.cfg's line; empty: no bios.cfg
        std::string source;      // where the option came from
        std::string error;
    };
    // The first path tried decides the cause at the front, and the others appear only after
    // "Tried:". With a short BIOS given and a missing one remembered, the size mismatch leads. If
    // no path is given, the remembered one is the first and its failure leads.
    const Case cases[] = {
        {"", "", "command line", "GBA BIOS: no file selected. Give --bios FILE."},
        {at("none.bin"), "", "command line",
         "GBA BIOS: file is missing or is not a regular file. Tried: " + at("none.bin") + " (command line): missing."},
        {make_dir("folder.bin"), "", "game.toml",
         "GBA BIOS: file is missing or is not a regular file. Tried: " + at("folder.bin") +
             " (game.toml): a directory."},
        {short_bios, at("gone.bin"), "command line",
         "GBA BIOS size mismatch: got 100 bytes, expected 16384 bytes. Tried: " + short_bios +
             " (command line): wrong size (100 bytes, expected 16384); " + at("gone.bin") + " (bios.cfg): missing."},
        {"", empty, "command line", "read failed: " + empty + " Tried: " + empty + " (bios.cfg): empty."},
        // A path's control bytes are escaped in the message.
        {at("esc\x1B[2J.bin"), "", "command line",
         "GBA BIOS: file is missing or is not a regular file. Tried: " + at("esc\\x1B[2J.bin") +
             " (command line): missing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " / " + c.remembered);
        // Each row starts without a remembered file, so a line written for one row cannot turn up
        // in the "Tried:" list of the next.
        std::filesystem::remove(bios_cfg());
        if (!c.remembered.empty()) write("app/bios.cfg", c.remembered + "\n");
        InputFileSpec spec = bios_spec();
        spec.option_source = c.source;
        testing::internal::CaptureStderr();
        // No user interface is passed, so the resolver uses the platform's own. Nothing may be
        // printed on the way: the reason travels in the result alone.
        const InputFileResult r = ostrel::resolve_input_file(c.option, spec, program);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST_F(RomResolution, QuietFormWantsAnExistingRegularFile)
{
    const std::string file = write("rom.gba", "abc");
    const std::string link = at("link.gba");
    std::filesystem::create_symlink(file, link);
    InputFileSpec spec = plain_spec();
    spec.expected_sha1 = kAbcSha1;
    // Without an option name the message cannot say how to give the file, so the hint is left out
    // until option_name is set.
    EXPECT_EQ(ostrel::resolve_input_file_quiet("", spec).error, "thing: no file selected.");
    spec.option_name = "--thing";
    EXPECT_EQ(ostrel::resolve_input_file_quiet("", spec).error, "thing: no file selected. Give --thing FILE.");
    // The link leads to a file that would pass, and is refused all the same: the quiet form judges
    // the name itself and does not follow it.
    for (const std::string& bad : {at("missing"), make_dir("dir"), link}) {
        const InputFileResult r = ostrel::resolve_input_file_quiet(bad, spec);
        EXPECT_FALSE(r.ok);
        // The refused path stays in the result here, whereas a search that ends in a cancelled
        // picker returns an empty one.
        EXPECT_EQ(r.path, bad);
        EXPECT_EQ(r.error, "thing: file is missing or is not a regular file.");
    }
    const InputFileResult r = ostrel::resolve_input_file_quiet(file, spec);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.warning.empty());
}

class SessionInputs : public RomResolution {
protected:
    // Writes both files anew at each call and returns a config that names them. The ROM is just
    // the three bytes "abc": enough for resolution, which wants no size, but far below the 192
    // bytes that read_rom_image requires.
    ostrel::SessionConfig config_with_files()
    {
        ostrel::SessionConfig config;
        config.bios_path = write_bytes("bios.bin", zeros(16384));
        config.rom_path = write("game.gba", "abc");
        config.rom_sha1 = kAbcSha1;
        config.bios_sha1 = "";
        return config;
    }
};

// The session reads and hashes its ROM once: the bytes and SHA-1 resolution took are handed
// on, so a file changed after resolution does not change what the session runs.
TEST_F(SessionInputs, TheResolvedRomIsTakenWithoutReadingItAgain)
{
    ostrel::SessionConfig config = config_with_files();
    // Replaces the three-byte ROM, because this one has to be loaded as well as resolved. The zero
    // block serves as a ROM too, and its known SHA-1 as the expected digest.
    config.rom_path = write_bytes("zeros.gba", zeros(16384));
    config.rom_sha1 = kZeroBiosSha1;
    FakeUi fake;
    std::string error;
    ostrel::HeldRom held;
    ASSERT_TRUE(ostrel::resolve_session_inputs(&config, program, &error, fake.ui(), &held)) << error;
    EXPECT_TRUE(held.held);
    EXPECT_EQ(held.sha1, kZeroBiosSha1);

    // The nine new bytes differ from the held ones in length and in content, so the image compared
    // below shows which of the two was used.
    write("zeros.gba", "123456789");  // replaced on disk after resolution
    std::vector<uint8_t> image;
    std::string sha1;
    ASSERT_TRUE(ostrel::take_rom_image(&held, config.rom_path, image, &sha1, &error)) << error;
    EXPECT_EQ(image, zeros(16384));
    EXPECT_EQ(sha1, kZeroBiosSha1);
    EXPECT_FALSE(held.held) << "handed on once";

    // Nothing held any more: the file as it is now, with read_rom_image's own refusal.
    EXPECT_FALSE(ostrel::take_rom_image(&held, config.rom_path, image, &sha1, &error));
    // The held bytes were given away by the first call, so this one goes to the disk, finds the
    // nine bytes written there and refuses them as shorter than 192.
    EXPECT_EQ(error, "invalid ROM size: 9 bytes");
}

TEST_F(SessionInputs, HeldRomFallsBackToReadingTheFile)
{
    const std::string zeros_path = write_bytes("zeros.gba", zeros(16384));
    const std::string other_path = write_bytes("other.gba", zeros(16384));
    struct Case {
        const char* name;
        std::string resolved_rom, taken_path;
        bool ok;
        const char* error;
    };
    // Bytes held for one path are not handed out for another, so the second file is read and
    // hashed on its own. A held file of 3 bytes passed resolution but still meets the size limit,
    // with the same words as a direct read.
    const Case cases[] = {
        {"another path than the held one", zeros_path, other_path, true, ""},
        {"held file below the header size", write("tiny.gba", "abc"), at("tiny.gba"), false,
         "invalid ROM size: 3 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::SessionConfig config = config_with_files();
        config.rom_path = c.resolved_rom;
        // The expected digest has to follow the row's file, or resolution would add a mismatch
        // warning to a case that is about something else.
        config.rom_sha1 = c.resolved_rom == zeros_path ? kZeroBiosSha1 : kAbcSha1;
        FakeUi fake;
        std::string error;
        ostrel::HeldRom held;
        ASSERT_TRUE(ostrel::resolve_session_inputs(&config, program, &error, fake.ui(), &held)) << error;
        std::vector<uint8_t> image;
        std::string sha1;
        // Cleared so that the comparison below sees only what take_rom_image wrote, which is
        // nothing when it succeeds.
        error.clear();
        EXPECT_EQ(ostrel::take_rom_image(&held, c.taken_path, image, &sha1, &error), c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(image, zeros(16384));
            EXPECT_EQ(sha1, kZeroBiosSha1);
        }
    }
}

TEST_F(SessionInputs, ResolvesBothAndRemembersThem)
{
    ostrel::SessionConfig config = config_with_files();
    FakeUi fake;
    std::string error;
    ASSERT_TRUE(ostrel::resolve_session_inputs(&config, program, &error, fake.ui())) << error;
    EXPECT_EQ(read(bios_cfg()), at("bios.bin") + "\n");
    EXPECT_EQ(read(at("app/rom.cfg")), at("game.gba") + "\n");

    // The next session finds both from the remembered files alone.
    ostrel::SessionConfig next;
    // The remembered files hold paths only, so the expected ROM digest must be given again; the
    // session refuses to start without it.
    next.rom_sha1 = kAbcSha1;
    next.bios_sha1 = "";
    ASSERT_TRUE(ostrel::resolve_session_inputs(&next, program, &error, fake.ui())) << error;
    // The resolved paths are written back into the config, which is where the rest of the session
    // reads them.
    EXPECT_EQ(next.bios_path, at("bios.bin"));
    EXPECT_EQ(next.rom_path, at("game.gba"));
    EXPECT_TRUE(fake.requests.empty());
}

TEST_F(SessionInputs, EachFailureHasItsLine)
{
    FakeUi fake;
    std::string error;

    // This case has to come before those whose BIOS verifies: a path remembered by one of them
    // would be found after the short file and rescue the search.
    ostrel::SessionConfig no_bios = config_with_files();
    no_bios.bios_path = write_bytes("short.bin", zeros(16383));
    EXPECT_FALSE(ostrel::resolve_session_inputs(&no_bios, program, &error, fake.ui()));
    EXPECT_EQ(error,
              "BIOS resolution failed: GBA BIOS: no file selected (dialog cancelled). Give --bios FILE. Tried: " +
                  at("short.bin") + " (command line): wrong size (16383 bytes, expected 16384).");

    ostrel::SessionConfig no_sha = config_with_files();
    no_sha.rom_sha1 = "";
    // Clears what the first case recorded, so that the checks below speak only of the ROM.
    fake.requests.clear();
    fake.titles.clear();
    EXPECT_FALSE(ostrel::resolve_session_inputs(&no_sha, program, &error, fake.ui()));
    EXPECT_EQ(error,
              "missing expected ROM SHA-1; refusing to launch (game.toml must set [rom].sha1, or give --rom-sha1 HEX)");
    // A missing digest is refused before any search for the ROM: no picker opens, and no path is
    // remembered even though the given file exists.
    EXPECT_TRUE(fake.requests.empty());
    EXPECT_FALSE(std::filesystem::exists(at("app/rom.cfg")));

    ostrel::SessionConfig no_rom = config_with_files();
    no_rom.rom_path = write("empty.gba", "");
    no_rom.short_name = "Demo";
    EXPECT_FALSE(ostrel::resolve_session_inputs(&no_rom, program, &error, fake.ui()));
    EXPECT_EQ(error, "ROM resolution failed: Demo: no file selected (dialog cancelled). Give --rom FILE. Tried: " +
                         at("empty.gba") + " (command line): empty.");
    ASSERT_EQ(fake.titles.size(), 1u);
    // The short name "Demo" appears in the error, but the dialog keeps its general title. The
    // count of 1 above also shows that the BIOS was found without asking.
    EXPECT_EQ(fake.titles[0], "Select the game ROM (.gba)");
}

// Paths given relative to the working folder are remembered absolute, so a
// run from another folder finds the same files; a relative line already in
// a remembered file is still read from the working folder.
TEST_F(SessionInputs, RelativePathsAreRememberedAbsolute)
{
    namespace fs = std::filesystem;
    write_bytes("dumps/bios.bin", zeros(16384));
    write("dumps/game.gba", "abc");
    // The working folder belongs to the process, so from here on relative names in this test are
    // read from "dumps".
    fs::current_path(at("dumps"));
    ostrel::SessionConfig config = config_with_files();
    config.bios_path = "bios.bin";
    config.rom_path = "./game.gba";
    FakeUi fake;
    std::string error;
    ASSERT_TRUE(ostrel::resolve_session_inputs(&config, program, &error, fake.ui())) << error;
    EXPECT_EQ(read(bios_cfg()), at("dumps/bios.bin") + "\n");
    // The working folder is put in front of the path and nothing more is done to it: the "./"
    // stays in the middle.
    EXPECT_EQ(read(at("app/rom.cfg")), at("dumps/./game.gba") + "\n");

    // From this folder neither "bios.bin" nor "./game.gba" leads anywhere, so the next session can
    // succeed only through the absolute paths that were stored.
    fs::current_path(make_dir("elsewhere"));
    ostrel::SessionConfig next;
    next.rom_sha1 = kAbcSha1;
    next.bios_sha1 = "";
    ASSERT_TRUE(ostrel::resolve_session_inputs(&next, program, &error, fake.ui())) << error;
    EXPECT_EQ(next.bios_path, at("dumps/bios.bin"));
    EXPECT_EQ(next.rom_path, at("dumps/./game.gba"));

    // Relative to "elsewhere", the current folder, this leads back to "dumps". Read from the
    // program's folder it would lead there as well, since both lie side by side.
    write("app/bios.cfg", "../dumps/bios.bin\n");
    const InputFileResult relative = ostrel::resolve_input_file("", bios_spec(), program, fake.ui());
    ASSERT_TRUE(relative.ok) << relative.error;
    EXPECT_EQ(relative.path, "../dumps/bios.bin");
    EXPECT_EQ(read(bios_cfg()), "../dumps/bios.bin\n") << "a remembered path that verifies is not rewritten";
    EXPECT_TRUE(fake.requests.empty());
}

TEST_F(SessionInputs, PassedOverPathsTheFileUsedAndTheBiosDigestEachGetALine)
{
    const std::string bios = write_bytes("bios.bin", zeros(16384));
    const std::string game = write("game.gba", "abc");
    write("app/bios.cfg", bios + "\n");
    write("app/rom.cfg", game + "\n");
    ostrel::SessionConfig config;
    // Both given paths fail, one as a folder and one as missing, so each search moves on to its
    // remembered file and has something to report on the way.
    config.bios_path = make_dir("folder.bin");
    config.bios_sha1 = kOtherSha1;
    config.rom_path = at("none.gba");
    config.rom_sha1 = kAbcSha1;
    FakeUi fake;
    std::string error;
    ASSERT_TRUE(ostrel::resolve_session_inputs(&config, program, &error, fake.ui())) << error;
    EXPECT_EQ(config.bios_path, bios);
    EXPECT_EQ(config.rom_path, game);
    // The order is part of the check: all BIOS lines before the ROM's, and within each the
    // failures before the file used. The mismatch report, which has several lines in the result,
    // is folded into one with single spaces.
    const std::vector<std::string> want = {
        "[ostrel:runtime] GBA BIOS: passed over " + at("folder.bin") + " (command line): a directory",
        "[ostrel:runtime] GBA BIOS: using " + bios + " (bios.cfg)",
        std::string("[ostrel:runtime] warning: GBA BIOS hash mismatch: SHA-1 got ") + kZeroBiosSha1 + " expected " +
            kOtherSha1 +
            " CRC32 got AB54D286 This is not the recompiled-against image. Behavior is undefined; "
            "proceeding anyway.",
        "[ostrel:runtime] game ROM: passed over " + at("none.gba") + " (command line): missing",
        "[ostrel:runtime] game ROM: using " + game + " (rom.cfg)",
    };
    EXPECT_EQ(fake.notes, want);
    // The mismatch is reported as a line and not as a box, because the BIOS path came from the
    // remembered file and not from the picker.
    EXPECT_TRUE(fake.notices.empty());
    EXPECT_EQ(read(bios_cfg()), bios + "\n");
    EXPECT_EQ(read(at("app/rom.cfg")), game + "\n");

    // Without any expected BIOS digest the BIOS is said to be unchecked.
    ostrel::SessionConfig unchecked = config_with_files();
    unchecked.bios_crc32 = 0;
    fake.notes.clear();
    ASSERT_TRUE(ostrel::resolve_session_inputs(&unchecked, program, &error, fake.ui())) << error;
    // The given paths work at once, so there is no line about a file passed over or used in its
    // place. What remains is the single line about the BIOS digest.
    ASSERT_EQ(fake.notes.size(), 1u);
    // The digest line depends on whether a built-in digest exists, so both forms are covered. In
    // the second only the start is compared, as the rest contains the built-in value.
    if (std::string(ostrel::kBuiltinBiosSha1).empty()) {
        EXPECT_EQ(fake.notes[0],
                  "[ostrel:runtime] GBA BIOS not checked: no expected digest (give --bios-sha1 or "
                  "[bios].sha1); using " +
                      bios);
    } else {
        // The zero-filled BIOS differs from the built-in digest.
        EXPECT_EQ(fake.notes[0].rfind("[ostrel:runtime] warning: GBA BIOS hash mismatch: ", 0), 0u) << fake.notes[0];
    }
}

// Each path passed over is named by where it was given: the configuration
// file that set it, the command line that overrode it, the remembered file.
TEST_F(SessionInputs, PathSourcesAreNamedAsTheyWereGiven)
{
    const std::string bios = write_bytes("bios.bin", zeros(16384));
    const std::string game = write("game.gba", "abc");
    write("app/bios.cfg", bios + "\n");
    write("app/rom.cfg", game + "\n");
    write("mygame.toml", std::string("[rom]\npath = none.gba\nsha1 = ") + kAbcSha1 + "\n[bios]\npath = gone.bin\n");
    struct Case {
        std::vector<std::string> args;
        std::string bios_source;
    };
    // Both rows read the same configuration file, once as a plain argument and once through
    // --config. In the second, --bios replaces the file's BIOS path, and the source named for it
    // has to change along with the path.
    const Case cases[] = {
        {{"prog", "mygame.toml"}, "mygame.toml"},
        {{"prog", "--config", "mygame.toml", "--bios", at("nobios.bin")}, "command line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bios_source);
        // The pointers lead into the strings of c.args, which have to stay unchanged until the
        // settings are assembled.
        std::vector<const char*> argv;
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        ostrel::SessionSettings settings;
        std::string error;
        ASSERT_TRUE(ostrel::assemble_session_settings(static_cast<int>(argv.size()), argv.data(), {}, &settings, &error,
                                                      nullptr))
            << error;
        settings.config.bios_sha1 = "";
        FakeUi fake;
        ASSERT_TRUE(ostrel::resolve_session_inputs(&settings.config, program, &error, fake.ui())) << error;
        const std::string bios_given = c.bios_source == "command line" ? at("nobios.bin") : at("gone.bin");
        // Two lines for each file are certain, and a line about the BIOS digest may stand between
        // them. The BIOS lines are therefore read from the front and the ROM's from the back.
        ASSERT_GE(fake.notes.size(), 4u);
        EXPECT_EQ(fake.notes[0],
                  "[ostrel:runtime] GBA BIOS: passed over " + bios_given + " (" + c.bios_source + "): missing");
        EXPECT_EQ(fake.notes[1], "[ostrel:runtime] GBA BIOS: using " + bios + " (bios.cfg)");
        EXPECT_EQ(fake.notes[fake.notes.size() - 2],
                  "[ostrel:runtime] game ROM: passed over " + at("none.gba") + " (mygame.toml): missing");
        EXPECT_EQ(fake.notes.back(), "[ostrel:runtime] game ROM: using " + game + " (rom.cfg)");
    }
}

TEST_F(SessionInputs, EmptyBiosDigestFallsBackToTheBuiltInOne)
{
    ostrel::SessionConfig config = config_with_files();
    // An empty configured digest is not taken as a wish to skip the check: the built-in value goes
    // into the spec in its place.
    EXPECT_EQ(ostrel::bios_input_spec(config).expected_sha1, ostrel::kBuiltinBiosSha1);
    if (std::string(ostrel::kBuiltinBiosSha1).empty()) {
        // With no built-in digest any 16 KiB BIOS is accepted without a warning.
        const InputFileResult r = ostrel::verify_input_file(config.bios_path, ostrel::bios_input_spec(config));
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.warning.empty());
    }
}

TEST(MessageBoxLine, NoticeBecomesOneLineOnStandardError)
{
    testing::internal::CaptureStderr();
    // Line breaks with the spaces after them become one space each, and a double break also gives
    // just one, so a notice written for a box takes up a single line in a log. The icon becomes
    // the word in brackets and the caption follows it.
    ostrel::show_message_box("GBA BIOS hash mismatch:\n  SHA-1 got abc\n\nPlease pick.", "GBA BIOS",
                             MessageBoxIcon::kError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[error] GBA BIOS: GBA BIOS hash mismatch: SHA-1 got abc Please pick.\n");
}

TEST(ExePath, NamesThisTestProgramAndItsFolder)
{
    const std::filesystem::path exe = ostrel::executable_path();
    EXPECT_TRUE(exe.is_absolute());
    // This is the name of the test program itself, so renaming the build target means changing it
    // here too.
    EXPECT_EQ(exe.filename(), "session_tests");
    EXPECT_EQ(ostrel::executable_folder(), exe.parent_path().string());
}

}  // namespace
