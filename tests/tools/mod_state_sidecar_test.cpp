// "GBAMODS1" sidecar files: layout, the temporary/backup/slot cycle, the
// fall-back to the backup, and failures made real with folders.
#include "tools/snapshot/mod_state_sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs mod-state payloads through sidecar files in one "side" folder under the test's temporary
// directory. The save and load helpers call the public functions with identity "game-1" unless
// told otherwise, while bytes_of and put_bytes reach the raw files so that a test can inspect or
// damage them. A save writes the new slot and turns the former one into the backup; a load reads
// the slot first and goes to the backup when the slot is missing or damaged. What a test finds
// therefore depends on the order of its earlier saves.
class Sidecar : public ostrel_test::TempDirTest {
protected:
    std::vector<uint8_t> bytes_of(const std::string& relative)
    {
        const std::string text = ostrel_test::read_whole_file(at(relative));
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    void put_bytes(const std::string& relative, const std::vector<uint8_t>& b) { write_bytes(relative, b); }

    bool save(const std::string& key, const std::vector<uint8_t>& payload, std::string* err = nullptr,
              const std::string& identity = "game-1")
    {
        return ostrel::mod_state_sidecar_save(at("side"), key, identity, payload, err);
    }
    bool load(const std::string& key, std::vector<uint8_t>* out, std::string* err,
              const std::string& identity = "game-1")
    {
        return ostrel::mod_state_sidecar_load(at("side"), key, identity, out, err);
    }
};

TEST(SidecarCrc, StandardCheckValue)
{
    // The nine digits are the usual check input of CRC-32, so the result pins polynomial, bit
    // order and final inversion together. Zero bytes at a null pointer give 0.
    const std::string text = "123456789";
    EXPECT_EQ(ostrel::mod_state_crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xCBF43926u);
    EXPECT_EQ(ostrel::mod_state_crc32(nullptr, 0), 0u);
}

TEST_F(Sidecar, FileLayout)
{
    // The key is lower-cased before it becomes a file name: "Slot_A" is stored as slot_a.mods.
    ASSERT_TRUE(save("Slot_A", {0xAA, 0xBB}));
    const std::vector<uint8_t> f = bytes_of("side/slot_a.mods");
    ASSERT_EQ(f.size(), 24u + 6 + 2);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "GBAMODS1");
    // Little-endian 32-bit fields after the magic: a 1, the identity length 6 and the payload
    // length 2. With the 24-byte head the file is 24 + 6 + 2 = 32 bytes.
    const std::vector<uint8_t> fields = {1, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 8, f.begin() + 20), fields);
    EXPECT_EQ(std::string(f.begin() + 24, f.begin() + 30), "game-1");
    // The CRC at bytes 20-23 covers the whole file with its own four bytes taken as zero, so they
    // must be cleared before it is computed again.
    std::vector<uint8_t> zeroed = f;
    for (int i = 20; i < 24; ++i) zeroed[i] = 0;
    const uint32_t crc = ostrel::mod_state_crc32(zeroed.data(), zeroed.size());
    // The top byte is widened before its shift, because 0x80 or more shifted by 24 would not fit a
    // signed int.
    EXPECT_EQ(f[20] | f[21] << 8 | f[22] << 16 | static_cast<uint32_t>(f[23]) << 24, crc);
}

TEST_F(Sidecar, SecondSaveKeepsTheFirstAsBackup)
{
    ASSERT_TRUE(save("k", {1}));
    ASSERT_TRUE(save("k", {2, 2}));
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_EQ(ostrel::mod_state_sidecar_read_file(at("side/k.mods"), "game-1", &out), ostrel::kSidecarValid);
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 2}));
    EXPECT_EQ(ostrel::mod_state_sidecar_read_file(at("side/k.bak"), "game-1", &out), ostrel::kSidecarValid);
    EXPECT_EQ(out, (std::vector<uint8_t>{1}));
    EXPECT_FALSE(fs::exists(at("side/k.tmp")));
    // Upper-case "K" reaches the same files as "k".
    ASSERT_TRUE(load("K", &out, &err)) << err;
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 2}));
}

TEST_F(Sidecar, DamagedSlotFallsBackToTheBackup)
{
    ASSERT_TRUE(save("k", {1}));
    ASSERT_TRUE(save("k", {5, 6, 7}));
    const std::vector<uint8_t> good = bytes_of("side/k.mods");

    std::vector<uint8_t> flipped = good;
    flipped.back() ^= 1;  // CRC no longer matches
    // 23 bytes is one less than the fixed head, so even the CRC field is cut.
    std::vector<uint8_t> short_file(good.begin(), good.begin() + 23);
    std::vector<uint8_t> longer = good;
    // The lengths in the head stay as they were; a file longer than they add up to is damaged too.
    longer.push_back(0);
    for (const std::vector<uint8_t>* bad : {&flipped, &short_file, &longer}) {
        put_bytes("side/k.mods", *bad);
        std::vector<uint8_t> out;
        std::string err;
        ASSERT_TRUE(load("k", &out, &err)) << err;
        EXPECT_EQ(out, std::vector<uint8_t>{1});
    }
    // A crash between the backup and the replacement leaves no slot file.
    fs::remove(at("side/k.mods"));
    std::vector<uint8_t> out;
    std::string err;
    ASSERT_TRUE(load("k", &out, &err)) << err;
    EXPECT_EQ(out, std::vector<uint8_t>{1});
}

TEST_F(Sidecar, IdentityMismatchIsReportedNotReplaced)
{
    ASSERT_TRUE(save("k", {1}));
    // A valid slot of another identity stops the load, although the backup matches game-1. Falling
    // back here would quietly hand out an older state.
    ASSERT_TRUE(save("k", {2}, nullptr, "other"));  // k.bak: game-1, k.mods: other
    // The 9 is a marker: it must survive each failing load and read in this test.
    std::vector<uint8_t> out = {9};
    std::string err;
    EXPECT_FALSE(load("k", &out, &err));
    EXPECT_EQ(err, "mod state: sidecar identity mismatch");
    EXPECT_EQ(out, std::vector<uint8_t>{9});

    fs::remove(at("side/k.mods"));
    EXPECT_FALSE(load("k", &out, &err, "third"));
    EXPECT_EQ(err, "mod state: backup identity mismatch");
    fs::remove(at("side/k.bak"));
    EXPECT_FALSE(load("k", &out, &err));
    EXPECT_EQ(err, "mod state: no valid sidecar slot");
    EXPECT_EQ(ostrel::mod_state_sidecar_read_file(at("side/k.mods"), "game-1", &out), ostrel::kSidecarMissing);
    // A folder in the slot's place counts as invalid, not as missing.
    fs::create_directories(at("side/k.mods"));
    EXPECT_EQ(ostrel::mod_state_sidecar_read_file(at("side/k.mods"), "game-1", &out), ostrel::kSidecarInvalid);
    // A FIFO without a writer and a device are invalid at once, never waited on.
    ASSERT_EQ(mkfifo(at("side/fifo.mods").c_str(), 0644), 0);
    EXPECT_EQ(ostrel::mod_state_sidecar_read_file(at("side/fifo.mods"), "game-1", &out), ostrel::kSidecarInvalid);
    EXPECT_EQ(ostrel::mod_state_sidecar_read_file("/dev/zero", "game-1", &out), ostrel::kSidecarInvalid);
    EXPECT_EQ(out, std::vector<uint8_t>{9});
}

TEST_F(Sidecar, SizeLimits)
{
    // 256 characters is the longest identity taken; one more is refused below, as is a payload one
    // byte over its limit.
    const std::string identity(256, 'i');
    const std::vector<uint8_t> payload(ostrel::kSidecarMaxPayload, 0x3C);
    std::string err;
    ASSERT_TRUE(save("big", payload, &err, identity)) << err;
    std::vector<uint8_t> out;
    ASSERT_TRUE(load("big", &out, &err, identity)) << err;
    EXPECT_EQ(out, payload);

    EXPECT_FALSE(save("big", {1}, &err, identity + "i"));
    EXPECT_EQ(err, "mod state: sidecar identity or payload too large");
    EXPECT_FALSE(save("big", std::vector<uint8_t>(ostrel::kSidecarMaxPayload + 1), &err));
    EXPECT_EQ(err, "mod state: sidecar identity or payload too large");

    ASSERT_TRUE(save("empty", {}, &err)) << err;
    EXPECT_EQ(fs::file_size(at("side/empty.mods")), 24u + 6);
    // Starts non-empty to show that loading an empty payload clears the output.
    out = {1};
    ASSERT_TRUE(load("empty", &out, &err)) << err;
    EXPECT_TRUE(out.empty());
}

TEST_F(Sidecar, KeysAndDirectoriesAreChecked)
{
    std::string err;
    EXPECT_FALSE(save("_x", {1}, &err));
    EXPECT_EQ(err, "mod state: slot key must start alphanumeric");
    // The null output is reported although no slot "k" exists, so it is checked before the files
    // are looked for.
    EXPECT_FALSE(load("k", nullptr, &err));
    EXPECT_EQ(err, "mod state: null payload output");

    for (const char* dir : {"C:", "C:mods", "z:x"}) {
        EXPECT_TRUE(ostrel::path_is_drive_relative(dir)) << dir;
        EXPECT_FALSE(ostrel::mod_state_sidecar_save(dir, "k", "id", {1}, &err)) << dir;
        EXPECT_EQ(err, "mod state: drive-relative sidecar directory rejected");
        std::vector<uint8_t> out;
        EXPECT_FALSE(ostrel::mod_state_sidecar_load(dir, "k", "id", &out, &err)) << dir;
        EXPECT_EQ(err, "mod state: drive-relative sidecar directory rejected");
    }
    // A separator after the colon makes the path absolute, "C" has no colon, and "1:x" does not
    // start with a letter.
    for (const char* dir : {"C:\\mods", "C:/mods", "mods", "C", "1:x"}) {
        EXPECT_FALSE(ostrel::path_is_drive_relative(dir)) << dir;
    }
}

TEST_F(Sidecar, FailuresMadeRealWithFolders)
{
    std::string err;
    // The directory's place is taken by a file.
    write("file", "x");
    EXPECT_FALSE(ostrel::mod_state_sidecar_save(at("file/side"), "k", "id", {1}, &err));
    EXPECT_EQ(err, "mod state: cannot create sidecar directory");

    // A folder where the temporary must go.
    fs::create_directories(at("side/t.tmp/inside"));
    EXPECT_FALSE(save("t", {1}, &err));
    EXPECT_EQ(err, "mod state: temporary sidecar write failed");

    // A folder with content where the backup must go: the slot file stays.
    ASSERT_TRUE(save("b", {1}));
    // A folder with content cannot be replaced by a file, so the backup step fails before the slot
    // is touched.
    fs::create_directories(at("side/b.bak/inside"));
    EXPECT_FALSE(save("b", {2}, &err));
    EXPECT_EQ(err, "mod state: cannot make sidecar backup");
    EXPECT_FALSE(fs::exists(at("side/b.tmp")));
    std::vector<uint8_t> out;
    ASSERT_TRUE(load("b", &out, &err)) << err;
    EXPECT_EQ(out, std::vector<uint8_t>{1});
}

}  // namespace
