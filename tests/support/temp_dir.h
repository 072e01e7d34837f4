// Temporary files of tests: a fresh folder per test that is also the current
// folder while the test runs, so files written beside the program or in "."
// never leak between cases; and paths unique to this process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_test {

// <gtest temporary folder>/<stem>_<process id><suffix>: other builds may run
// the same tests at the same time.
inline std::string process_temp_path(const std::string& stem, const std::string& suffix)
{
    return ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + suffix;
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-session-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = std::filesystem::canonical(pattern);
        std::filesystem::current_path(root_);
    }

    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

public:
    // Absolute path of `relative` inside the test folder.
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    std::string write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path p = root_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    std::string write_bytes(const std::string& relative, const std::vector<uint8_t>& bytes) const
    {
        return write(relative, std::string(bytes.begin(), bytes.end()));
    }

    // A file of `size` zero bytes that takes no disk space.
    std::string write_sparse(const std::string& relative, uint64_t size) const
    {
        const std::string p = write(relative, "");
        std::filesystem::resize_file(p, size);
        return p;
    }

    std::string make_dir(const std::string& relative) const
    {
        std::filesystem::create_directories(root_ / relative);
        return (root_ / relative).string();
    }

    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path root_;

private:
    std::filesystem::path previous_;
};

// A TempDirTest whose environment switches `names` are unset before and
// after each test, so that no test sees another's or the caller's.
class EnvTempDirTest : public TempDirTest {
protected:
    explicit EnvTempDirTest(std::vector<const char*> names) : names_(std::move(names)) {}

    void SetUp() override
    {
        TempDirTest::SetUp();
        unset_switches();
    }
    void TearDown() override
    {
        unset_switches();
        TempDirTest::TearDown();
    }
    void unset_switches() const
    {
        for (const char* name : names_) unsetenv(name);
    }

private:
    std::vector<const char*> names_;
};

}  // namespace ostrel_test
