// Save file flush: what is written, the exact lines, and real file-system
// failures (the tests may run as root, so permissions cannot make a write
// fail; a regular file or a folder standing in the way, or a file-size
// limit, does).
#include "session/files/save_flush.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "session/record/session_config.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test sets up the save memory, the config and the save folder, calls flush(), then compares
// the returned Result, the error member and the files on disk. The bus, config and error are
// members rather than locals, so a second flush() in one test meets the state the first one left;
// the retry and nothing-to-do checks rely on that.
class SaveFlushTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        // This override replaces the base version, so the base set-up runs only because it is
        // called here, ahead of anything that uses the folder helpers.
        TempDirTest::SetUp();
        bus = std::make_unique<gba::GbaBus>();
        // The tests compare the exact success line, so printing is switched on explicitly instead
        // of relying on the default.
        config.quiet = false;
    }

    // Looks through the bus pointer on every call because some tests swap in a new bus inside a
    // loop; a reference kept across such a swap would dangle.
    gba::GbaSaveMemory& save() { return bus->save_memory; }

    // SRAM with a recognisable pattern, dirty.
    std::vector<uint8_t> dirty_sram()
    {
        save().init_sram(32768);
        // The value wraps at 256: index 0 gives 1, index 36 gives 253, index 37 gives 260, stored
        // as 4. Since 7 shares no factor with 256, all 64 bytes differ, so a shifted or swapped
        // byte shows up in a comparison.
        for (uint32_t i = 0; i < 64; ++i) save().sram_write8(i, static_cast<uint8_t>(i * 7 + 1));
        // The writes themselves must have raised the flag; with a clean memory the flush would
        // return true without writing and the callers' checks would mean little.
        EXPECT_TRUE(save().dirty);
        // Returned by value, so callers hold a snapshot that the following flush cannot change.
        return save().sram_bytes();
    }

    // Outcome of one save_flush call: its return value and what it printed on each stream. The
    // error text is not in here; tests read it from the error member.
    struct Result {
        bool ok;
        std::string out;
        std::string err;
    };

    Result flush()
    {
        // Both captures start before the call and are ended below by fetching their text.
        // GoogleTest allows one capture per stream at a time, so leaving one open would abort the
        // next flush().
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = ostrel::save_flush(save(), config, &error);
        Result r{ok, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        return r;
    }

    // Turns the file's chars into unsigned bytes so that it compares directly with the save
    // memory's vectors; the whole file is compared, so a wrong length fails too.
    static std::vector<uint8_t> bytes_of(const std::string& path)
    {
        const std::string s = read(path);
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    // Held by pointer so that a test can replace the whole machine and start from a save memory
    // without any backend.
    std::unique_ptr<gba::GbaBus> bus;
    ostrel::SessionConfig config;
    // Receives the failure message without its "[ostrel:runtime] " prefix and line break; the
    // failure tests rebuild the stderr line from it.
    std::string error;
};

TEST_F(SaveFlushTest, NothingToWriteReturnsTrueSilently)
{
    struct Case {
        const char* name;
        bool backend;
        bool path;
        bool dirty;
    };
    // Each row takes away just one of the three conditions (backend, path, dirty flag) and leaves
    // the other two in place, so every one is shown to be enough on its own to skip the write.
    const Case cases[] = {
        {"no save memory", false, true, true},
        {"empty save path", true, false, true},
        {"clean save memory", true, true, false},
    };
    for (const Case& c : cases) {
        bus = std::make_unique<gba::GbaBus>();
        if (c.backend) save().init_sram(32768);
        // Set after init_sram, so the row's value decides and not whatever the set-up left in the
        // flag.
        save().dirty = c.dirty ? 1 : 0;
        config.save_path = c.path ? at("game.sav") : std::string();
        const Result r = flush();
        EXPECT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_FALSE(fs::exists(at("game.sav"))) << c.name;
        EXPECT_FALSE(fs::exists(at("game.sav.tmp"))) << c.name;
    }
}

TEST_F(SaveFlushTest, WritesTheBytesAndPrintsTheLine)
{
    // Copied before the flush, so the file is compared with what the memory held when the flush
    // was asked for.
    const std::vector<uint8_t> expected = dirty_sram();
    config.save_path = at("game.sav");
    const Result r = flush();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(bytes_of(config.save_path), expected);
    EXPECT_EQ(r.out, "save_flushed path=\"" + config.save_path + "\" size=32768\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(save().dirty);
    EXPECT_FALSE(fs::exists(at("game.sav.tmp")));

    // No guest write since: the second call finds nothing to do.
    fs::remove(config.save_path);
    // The file was just deleted, so a second write would bring it back and be noticed below.
    const Result again = flush();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.out, "");
    EXPECT_FALSE(fs::exists(config.save_path));
}

TEST_F(SaveFlushTest, QuietSuccessPrintsNothing)
{
    dirty_sram();
    config.save_path = at("game.sav");
    config.quiet = true;
    const Result r = flush();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The full size on disk shows that quiet silences the line and not the write.
    EXPECT_EQ(fs::file_size(config.save_path), 32768u);
}

TEST_F(SaveFlushTest, ReplacesAnExistingSave)
{
    // At 19 bytes the old file is much shorter than the new 32768, and the comparison below covers
    // the whole file, so no old content may survive.
    write("game.sav", "previous save bytes");
    const std::vector<uint8_t> expected = dirty_sram();
    config.save_path = at("game.sav");
    ASSERT_TRUE(flush().ok);
    EXPECT_EQ(bytes_of(config.save_path), expected);
}

TEST_F(SaveFlushTest, TakesTheBackendThatIsPresent)
{
    struct Case {
        const char* name;
        int backend;  // 0 flash, 1 eeprom
        size_t size;
    };
    for (const Case c :
         {Case{"flash 128 KiB", 0, 131072}, Case{"eeprom 8 KiB", 1, 8192}, Case{"eeprom 512 B", 1, 512}}) {
        // A new bus for each row, so that the backend of the row before is gone and only the one
        // under test is present.
        bus = std::make_unique<gba::GbaBus>();
        if (c.backend == 0) {
            save().init_flash(c.size);
            // Stored straight into the array, past the write functions, which is why the dirty
            // flag is raised by hand below.
            save().flash_data[5] = 0x12;
        } else {
            save().init_eeprom(c.size);
            save().eeprom_data[5] = 0x34;
        }
        save().dirty = 1;
        config.save_path = at(std::string("backend_") + c.name + ".sav");
        const Result r = flush();
        ASSERT_TRUE(r.ok) << c.name << r.err;
        const std::vector<uint8_t> written = bytes_of(config.save_path);
        ASSERT_EQ(written.size(), c.size) << c.name;
        // Flash and EEPROM get different marks (0x12 and 0x34) at the same offset, so the byte
        // tells which backend the file came from.
        EXPECT_EQ(written[5], c.backend == 0 ? 0x12 : 0x34) << c.name;
        EXPECT_EQ(written[0], 0xFF) << c.name;  // erased
        EXPECT_EQ(r.out, "save_flushed path=\"" + config.save_path + "\" size=" + std::to_string(c.size) + "\n");
    }
}

TEST_F(SaveFlushTest, CreatesMissingFolders)
{
    const std::vector<uint8_t> expected = dirty_sram();
    // Neither of the two folders exists yet, so more than one level has to be created.
    config.save_path = at("saves/deeper/game.sav");
    const Result r = flush();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(bytes_of(config.save_path), expected);
}

TEST_F(SaveFlushTest, FolderThatIsARegularFileFails)
{
    dirty_sram();
    write("blocker", "a regular file where the save folder should be");
    config.save_path = at("blocker/game.sav");
    const Result r = flush();
    EXPECT_FALSE(r.ok);
    const std::string prefix = "could not create save directory " + at("blocker") + ": ";
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test; any other text gives npos.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size());  // the system's reason follows
    EXPECT_EQ(r.err, "[ostrel:runtime] " + error + "\n");
    EXPECT_EQ(r.out, "");
    // The flag must survive a failure, or a later flush would take the unsaved data as already
    // written.
    EXPECT_TRUE(save().dirty);
    EXPECT_EQ(read(at("blocker")), "a regular file where the save folder should be");
}

// Found at start by a probe file that is made and removed again.
TEST_F(SaveFlushTest, SaveFolderProblemIsFoundBeforeAnyWrite)
{
    make_dir("saves");
    // An empty string means that no problem was found; any other result is the reason.
    EXPECT_EQ(ostrel::save_folder_problem(at("saves/game.sav")), "");
    EXPECT_TRUE(fs::is_empty(at("saves")));
    // A folder still to be made counts as its nearest existing parent.
    EXPECT_EQ(ostrel::save_folder_problem(at("saves/new/deeper/game.sav")), "");
    // Asking about a folder still to be made must not create it.
    EXPECT_FALSE(fs::exists(at("saves/new")));
    write("blocker", "a regular file");
    EXPECT_EQ(ostrel::save_folder_problem(at("blocker/deeper/game.sav")), at("blocker") + " is not a folder");
    // A path's control bytes are escaped.
    write("odd\x1B", "a regular file");
    EXPECT_EQ(ostrel::save_folder_problem(at("odd\x1B/game.sav")), at("odd\\x1B") + " is not a folder");
    // A folder where nothing can be made, whoever runs the test: it is
    // there, so that is what is said, never that it is missing.
    EXPECT_EQ(ostrel::save_folder_problem("/proc/game.sav"), "no file can be made in the folder /proc");
    // Below it, the missing folder that cannot be made is named.
    EXPECT_EQ(ostrel::save_folder_problem("/proc/ostrel-none/deeper/game.sav"),
              "/proc/ostrel-none cannot be created: no file can be made in the folder /proc");
}

// The flush into such a folder says the same.
TEST_F(SaveFlushTest, FolderThatTakesNoFileIsSaidAsSuch)
{
    const std::string reason = "no file can be made in the folder /proc";
    const struct {
        const char* save_path;
        std::string error;
    } cases[] = {
        {"/proc/game.sav", "could not open save file for write /proc/game.sav.tmp: " + reason},
        {"/proc/ostrel-none/game.sav", "could not create save directory /proc/ostrel-none: " + reason},
    };
    // The two rows fail at different steps: /proc exists, so opening the temporary fails, while in
    // the second row creating the folder already fails. Both messages end in the same reason.
    for (const auto& c : cases) {
        dirty_sram();
        config.save_path = c.save_path;
        const Result r = flush();
        EXPECT_FALSE(r.ok) << c.save_path;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(r.err, "[ostrel:runtime] " + c.error + "\n");
        EXPECT_TRUE(save().dirty) << c.save_path;
    }
}

TEST_F(SaveFlushTest, TemporaryNameTakenByAFolderKeepsThePreviousSave)
{
    write("game.sav", "previous save");
    // A folder with the temporary's name makes the open fail before the real save is touched.
    make_dir("game.sav.tmp");
    dirty_sram();
    config.save_path = at("game.sav");
    const Result r = flush();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(error, "could not open save file for write " + at("game.sav.tmp") + ": " + std::strerror(EEXIST));
    EXPECT_EQ(r.err, "[ostrel:runtime] " + error + "\n");
    EXPECT_EQ(read(at("game.sav")), "previous save");
    EXPECT_TRUE(save().dirty);

    // Once the way is clear the still-dirty memory is written by the next call.
    fs::remove(at("game.sav.tmp"));
    // Uses the same bus and config as the failed call, so success here depends on the dirty flag
    // having been kept.
    const Result retry = flush();
    EXPECT_TRUE(retry.ok) << retry.err;
    EXPECT_EQ(bytes_of(at("game.sav")), save().sram_bytes());
    EXPECT_FALSE(save().dirty);
}

TEST_F(SaveFlushTest, FailedWriteEndsWithTheReasonAndRemovesTheTemporary)
{
    write("game.sav", "previous save");
    dirty_sram();
    config.save_path = at("game.sav");
    // A file-size limit below the save's size fails the write with EFBIG.
    Result r;
    {
        // The limit of 4096 bytes is well below the 32768 to be written. The inner braces end its
        // lifetime straight after the flush, so the checks and the test's own output run without
        // it; the Result is declared outside to outlive it.
        const ostrel_test::FileSizeLimit full(4096);
        r = flush();
    }

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(error, "could not write save file " + at("game.sav.tmp") + ": " + std::strerror(EFBIG));
    EXPECT_EQ(r.err, "[ostrel:runtime] " + error + "\n");
    EXPECT_EQ(read(at("game.sav")), "previous save");
    // A partly written temporary must not stay behind, unlike the complete one kept when only the
    // replace step fails.
    EXPECT_FALSE(fs::exists(at("game.sav.tmp")));
    EXPECT_TRUE(save().dirty);
}

TEST_F(SaveFlushTest, LinkedSaveIsWrittenThroughTheLink)
{
    write("real/game.sav", "previous save");
    // The link text is relative and resolves against the folder the link is in, so it leads to the
    // file written just above.
    fs::create_symlink("real/game.sav", at("game.sav"));
    const std::vector<uint8_t> expected = dirty_sram();
    config.save_path = at("game.sav");
    const Result r = flush();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, "save_flushed path=\"" + config.save_path + "\" size=32768\n");
    // symlink_status looks at the link itself; following it would report a regular file even while
    // the link is still in place, and say nothing about whether it was replaced.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("game.sav"))));
    EXPECT_EQ(bytes_of(at("real/game.sav")), expected);
    EXPECT_FALSE(fs::exists(at("real/game.sav.tmp")));
}

TEST_F(SaveFlushTest, FailedReplaceKeepsTheOldSaveAndTheNewBytesBeside)
{
    // A non-empty folder at the save path cannot be replaced by a file.
    make_dir("game.sav");
    write("game.sav/keep.txt", "old contents");
    const std::vector<uint8_t> expected = dirty_sram();
    config.save_path = at("game.sav");
    const Result r = flush();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err.rfind("[ostrel:runtime] save rename failed: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // Longer than the bare prefix and line break together, so some reason text must stand between
    // them.
    EXPECT_GT(r.err.size(), std::string("[ostrel:runtime] save rename failed: \n").size());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read(at("game.sav/keep.txt")), "old contents");
    // The write had finished and only the rename failed, so the temporary holds the complete new
    // save and the data is not lost.
    EXPECT_EQ(bytes_of(at("game.sav.tmp")), expected);
    EXPECT_TRUE(save().dirty);
}

TEST_F(SaveFlushTest, LeftoverTemporaryIsReused)
{
    // Longer than the save on purpose: if the old temporary were overwritten without being cut,
    // 40000 - 32768 = 7232 bytes of 'x' would remain at the end.
    write("game.sav.tmp", std::string(40000, 'x'));
    const std::vector<uint8_t> expected = dirty_sram();
    config.save_path = at("game.sav");
    ASSERT_TRUE(flush().ok);
    EXPECT_EQ(bytes_of(at("game.sav")), expected);
    EXPECT_FALSE(fs::exists(at("game.sav.tmp")));
}

}  // namespace
