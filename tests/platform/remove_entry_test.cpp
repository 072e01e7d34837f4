// Removing whatever stands at a name in a folder, never following a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/private_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class RemoveEntry : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        make_dir("cache");
        // O_DIRECTORY makes the open fail unless cache is a folder. The tests then name entries
        // relative to this descriptor.
        fd = ::open(at("cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        ::close(fd);
        TempDirTest::TearDown();
    }

    int fd = -1;
};

TEST_F(RemoveEntry, FilesLinksAndFoldersGoLinkTargetsStay)
{
    // Links to this file and its folder are placed at the top of cache and deep inside the tree,
    // so following one at either level would delete it.
    const std::string target = write("outside/keep.txt", "kept");
    write("cache/file", "x");
    fs::create_symlink(target, at("cache/link"));
    write("cache/tree/a/b/file", "x");
    fs::create_directory_symlink(at("outside"), at("cache/tree/a/dir_link"));
    fs::create_symlink(target, at("cache/tree/file_link"));
    // A name that does not exist counts as removed.
    for (const char* name : {"file", "link", "tree", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ostrel::remove_entry_at(fd, name));
        // symlink_status looks at the link itself, where a plain exists would look at its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("cache/") + name)));
    }
    EXPECT_EQ(read(target), "kept");
    EXPECT_TRUE(fs::is_empty(at("cache")));
}

TEST_F(RemoveEntry, TooDeepAFolderIsLeftAndSaidSo)
{
    std::string deep = "cache/deep";
    // Seventy levels below deep are more than the removal will descend, so it returns false and
    // leaves the top folder standing.
    for (int i = 0; i < 70; ++i) deep += "/d";
    make_dir(deep);
    EXPECT_FALSE(ostrel::remove_entry_at(fd, "deep"));
    EXPECT_TRUE(fs::is_directory(at("cache/deep")));
}

}  // namespace
