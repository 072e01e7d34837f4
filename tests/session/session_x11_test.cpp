// ostrel-run with a real window under a virtual X server (xvfb-run): the
// demo game cartridge is shown, and keys held through XTEST (xdotool) reach
// KEYINPUT, seen in the session's input record and in the final picture;
// the held turbo key fast-forwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cart_image.h"
#include "support/demo_picture.h"
#include "support/png_file.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string find_in_path(const char* name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

class WindowX11Test : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server (run under xvfb-run -a)";
        xdotool = find_in_path("xdotool");
        ASSERT_FALSE(xdotool.empty()) << "xdotool is not installed";
        program = at("ostrel-run");
        fs::copy_file(OSTREL_RUN_EXE, program);
        rom = at("demo_game.gba");
        fs::copy_file(ostrel_test::cart_image("demo_game"), rom);
        bios = at("bios.bin");
        fs::copy_file(OSTREL_TEST_BIOS, bios);
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        TempDirTest::TearDown();
    }

    // Starts ostrel-run with its window; the input record goes to rec.txt.
    void start(const std::vector<std::string>& extra)
    {
        spec.args = {program,       "--window",
                     "--rom",       rom,
                     "--rom-sha1",  ostrel_test::file_sha1(rom),
                     "--bios",      bios,
                     "--bios-sha1", ostrel_test::file_sha1(bios),
                     "--save-path", at("demo.sav")};
        spec.args.insert(spec.args.end(), extra.begin(), extra.end());
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.env.push_back("OSTREL_INPUT_RECORD=" + at("rec.txt"));
        spec.out_path = at("run.out");
        spec.err_path = at("run.err");
        spec.timeout = std::chrono::seconds(120);
        spec.name = "ostrel-run";
        pid = ostrel_test::start_process(spec);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(xdo({"search", "--sync", "--name", "^ostrel$", "windowfocus", "--sync"}));
    }

    ostrel_test::ProcessResult finish()
    {
        const ostrel_test::ProcessResult r = ostrel_test::finish_process(pid, spec);
        pid = -1;
        return r;
    }

    bool xdo(const std::vector<std::string>& args)
    {
        ostrel_test::ProcessSpec x;
        x.args.push_back(xdotool);
        x.args.insert(x.args.end(), args.begin(), args.end());
        x.env = ostrel_test::environment_without("OSTREL_");
        x.out_path = at("xdo.out");
        x.err_path = at("xdo.err");
        x.timeout = std::chrono::seconds(30);
        const ostrel_test::ProcessResult r = ostrel_test::run_process(x);
        EXPECT_EQ(r.code, 0) << "xdotool " << args[0] << ": " << r.err;
        return r.code == 0;
    }

    // The key values of the input record, in order.
    std::vector<std::string> recorded_keys() const
    {
        std::vector<std::string> keys;
        std::stringstream lines(read(at("rec.txt")));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t comma = line.find(',');
            if (line.empty() || line[0] == '#' || comma == std::string::npos) continue;
            keys.push_back(line.substr(comma + 1));
        }
        return keys;
    }

    // Waits (up to 30 s) until the record holds `count` values.
    bool wait_for_records(size_t count) const
    {
        for (int i = 0; i < 3000; ++i) {
            if (recorded_keys().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static uint64_t summary_number(const std::string& out, const std::string& name)
    {
        const size_t at = out.find(" " + name + "=");
        if (at == std::string::npos) return UINT64_MAX;
        return std::strtoull(out.c_str() + at + name.size() + 2, nullptr, 10);
    }

    std::string xdotool, program, rom, bios;
    ostrel_test::ProcessSpec spec;
    pid_t pid = -1;
};

TEST_F(WindowX11Test, HeldKeysReachKeyinputAndChangeThePicture)
{
    start({"--dump-png", at("final.png")});
    ASSERT_TRUE(wait_for_records(1)) << "the first pump records the released keys";
    const std::pair<const char*, const char*> presses[] = {{"Right", "0x03EF"}, {"x", "0x03FE"}};
    size_t expected = 1;
    for (const auto& [key, value] : presses) {
        ASSERT_TRUE(xdo({"keydown", key}));
        ASSERT_TRUE(wait_for_records(++expected)) << key << " held";
        EXPECT_EQ(recorded_keys().back(), value) << key;
        // Held for a good many frames, on a loaded machine too: the game
        // reads the keys once a frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_TRUE(xdo({"keyup", key}));
        ASSERT_TRUE(wait_for_records(++expected)) << key << " released";
        EXPECT_EQ(recorded_keys().back(), "0x03FF") << key;
    }
    ASSERT_TRUE(xdo({"key", "Escape"}));
    const ostrel_test::ProcessResult r = finish();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(recorded_keys(), (std::vector<std::string>{"0x03FF", "0x03EF", "0x03FF", "0x03FE", "0x03FF"}));

    // Right moved the framed sprite, A switched to the bitmap screen.
    ostrel_test::PngImage image;
    ASSERT_TRUE(ostrel_test::read_png_file(at("final.png"), &image));
    const ostrel_test::Picture want = ostrel_test::expected_picture(ostrel_test::DemoView{1, true, true});
    EXPECT_EQ(ostrel_test::first_pixel_difference(image.rgb, want.rgb), "");
    EXPECT_GT(summary_number(r.out, "frames_presented"), 0u) << r.out;
}

TEST_F(WindowX11Test, HeldTurboPresentsEveryFourthFrame)
{
    constexpr uint64_t kFrames = 600;
    start({"--frames", std::to_string(kFrames)});
    ASSERT_TRUE(xdo({"keydown", "Tab"}));
    const ostrel_test::ProcessResult r = finish();
    xdo({"keyup", "Tab"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(summary_number(r.out, "frames_presented"), kFrames) << r.out;
    // Frames before the key went down were each presented; from then on only
    // every fourth one, so the guest ran past the limit: three frames more for
    // each presented one (a loaded machine may deliver the key late, so at
    // least twenty presented frames under turbo are asked for).
    EXPECT_GT(summary_number(r.out, "ppu_frames"), kFrames + 60) << r.out;
}

}  // namespace
