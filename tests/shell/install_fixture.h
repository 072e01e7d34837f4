// A program of the shell installed into a fresh folder ("install", the
// executable's folder) and run from another ("work", the working folder),
// with our test release's dump, patched image and BIOS to lay out around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvs_test {

namespace fs = std::filesystem;

inline const std::string kUnpatched = std::string(KORVS_TEST_RELEASE_DIR) + "/korvs_test_unpatched.gba";
inline const std::string kPatched = std::string(KORVS_TEST_RELEASE_DIR) + "/korvs_test_patched.gba";
inline const std::string kBios = OSTREL_TEST_BIOS;
inline constexpr const char* kCacheName = "korvs_tolvane_usa_retranslated.gba";

// The image the patch must produce: the demo game cartridge padded to
// 16 MiB with 0xFF.
inline std::string expected_patched_image()
{
    std::string image = ostrel_test::TempDirTest::read(std::string(OSTREL_CART_DIR) + "/demo_game.gba");
    image.resize(size_t{16} << 20, '\xFF');
    return image;
}

class InstallTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        install_ = make_dir("install");
        work_ = make_dir("work");
    }

    // Copies `file` to `relative` (below the test folder), making folders.
    std::string put(const std::string& relative, const std::string& file) const
    {
        const fs::path to = at(relative);
        fs::create_directories(to.parent_path());
        fs::copy_file(file, to, fs::copy_options::overwrite_existing);
        return to.string();
    }

    // Copies the program into the install folder.
    std::string install_program(const std::string& program) const
    {
        const fs::path to = fs::path(install_) / fs::path(program).filename();
        fs::copy_file(program, to, fs::copy_options::overwrite_existing);
        return to.string();
    }

    ostrel_test::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {}) const
    {
        return run_in(work_, program, args, env);
    }

    // The same from another working folder.
    ostrel_test::ProcessResult run_in(const std::string& dir, const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {}) const
    {
        ostrel_test::ProcessSpec spec;
        spec.args.push_back(program);
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.env.insert(spec.env.end(), env.begin(), env.end());
        spec.dir = dir;
        spec.out_path = at("out.txt");
        spec.err_path = at("err.txt");
        return ostrel_test::run_process(spec);
    }

    std::string cache_path() const { return (fs::path(install_) / "cache" / kCacheName).string(); }

    std::string install_;
    std::string work_;
};

// What the entry probe printed: the working folder and the session's list.
struct ProbeOutput {
    std::string cwd;
    std::vector<std::string> args;
};

inline ProbeOutput parse_probe(const std::string& out)
{
    ProbeOutput p;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cwd ", 0) == 0) p.cwd = line.substr(4);
        if (line.rfind("arg ", 0) == 0) p.args.push_back(line.substr(4));
    }
    return p;
}

}  // namespace korvs_test
