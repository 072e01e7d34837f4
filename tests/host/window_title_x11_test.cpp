// The frame-rate title of a real X11 window under a window manager (run
// under xvfb-run): WM_NAME and _NET_WM_NAME, the name a manager shows in its
// title bar, both carry the rate after the dash, and both return to the
// plain title when the rate is turned off.
#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_impl.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "window_test_support.h"

// Last: it brings in Xlib, whose macros (None, Bool) clash with the headers
// above.
#include <SDL_syswm.h>

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Korvs Tolvane (USA)";

// "Korvs Tolvane (USA) — 59.8 fps": the title, the dash, a rate with one
// decimal.
bool is_rate_title(const std::string& name)
{
    const std::string head = std::string(kTitle) + " \xE2\x80\x94 ";
    const std::string tail = " fps";
    if (name.size() < head.size() + 3 + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string rate = name.substr(head.size(), name.size() - head.size() - tail.size());
    const size_t dot = rate.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 2 != rate.size()) return false;
    for (size_t i = 0; i < rate.size(); ++i) {
        if (i != dot && (rate[i] < '0' || rate[i] > '9')) return false;
    }
    return true;
}

bool is_plain_title(const std::string& name)
{
    return name == kTitle;
}

struct Names {
    std::string wm;   // WM_NAME
    std::string net;  // _NET_WM_NAME
};

class WindowTitleX11 : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
        xprop_ = ostrel_test::find_in_path("xprop");
        manager_ = ostrel_test::find_in_path("openbox");
        if (xprop_.empty()) GTEST_SKIP() << "xprop is not installed (Debian package x11-utils)";
        if (manager_.empty()) GTEST_SKIP() << "openbox is not installed (Debian package openbox)";
    }

    void TearDown() override
    {
        if (manager_pid_ > 0) {
            kill(manager_pid_, SIGTERM);
            ostrel_test::finish_process(manager_pid_, manager_spec_);
        }
        TempDirTest::TearDown();
    }

    // Starts the manager over the open window and presents until it manages
    // it. (A window mapped while the manager starts up can wait for its map
    // for ever; one mapped before is taken over when it starts.)
    void manage(HostWindow& window, unsigned long id)
    {
        manager_spec_.args = {manager_, "--sm-disable"};
        manager_spec_.env = ostrel_test::environment_without("HOME=");
        manager_spec_.env.push_back("HOME=" + at(""));
        manager_spec_.out_path = at("openbox.out");
        manager_spec_.err_path = at("openbox.err");
        manager_pid_ = ostrel_test::start_process(manager_spec_);
        ASSERT_GT(manager_pid_, 0);
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", id);
        // xprop lists the ids after "window id # ", separated by ", ".
        const auto listed = [&](std::string list) {
            for (char& c : list) c = (c == ',' || c == '\n') ? ' ' : c;
            return (list + " ").find(" " + std::string(hex) + " ") != std::string::npos;
        };
        const std::vector<uint8_t> frame(240 * 160 * 3, 0x40);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        std::string list;
        while (!listed(list = xprop({"-root", "_NET_CLIENT_LIST"}))) {
            ASSERT_LT(Clock::now(), deadline)
                << "openbox does not manage " << hex << ": " << list << read(at("openbox.err"));
            window.present(frame.data());
            SDL_PumpEvents();
            SDL_Delay(50);
        }
    }

    // xprop's output, decoded as UTF-8 whatever this run's locale is.
    std::string xprop(const std::vector<std::string>& args)
    {
        ostrel_test::ProcessSpec spec;
        spec.args = {xprop_};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.env = ostrel_test::environment_without("LC_");
        spec.env.push_back("LC_ALL=C.UTF-8");
        spec.out_path = at("xprop.out");
        spec.err_path = at("xprop.err");
        spec.timeout = std::chrono::seconds(10);
        return ostrel_test::run_process(spec).out;
    }

    // The window's two names as xprop -notype prints them (NAME = "text").
    Names names_of(const std::string& id)
    {
        std::istringstream out(xprop({"-id", id, "-notype", "WM_NAME", "_NET_WM_NAME"}));
        Names n;
        const auto take = [](const std::string& line, const std::string& name, std::string* value) {
            const std::string head = name + " = \"";
            if (line.size() <= head.size() || line.compare(0, head.size(), head) != 0 || line.back() != '"') return;
            *value = line.substr(head.size(), line.size() - head.size() - 1);
        };
        for (std::string line; std::getline(out, line);) {
            take(line, "WM_NAME", &n.wm);
            take(line, "_NET_WM_NAME", &n.net);
        }
        return n;
    }

    // Presents until both names match `title` (or 20 s have passed); the
    // names last read.
    Names present_until_named(HostWindow& window, const std::string& id, bool (*title)(const std::string&))
    {
        const std::vector<uint8_t> frame(240 * 160 * 3, 0x40);
        Names n;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (int i = 1; Clock::now() < deadline; ++i) {
            window.present(frame.data());
            SDL_PumpEvents();
            SDL_Delay(16);
            if (i % 8 != 0) continue;
            n = names_of(id);
            if (title(n.wm) && title(n.net)) break;
        }
        return n;
    }

    std::string xprop_;
    std::string manager_;
    ostrel_test::ProcessSpec manager_spec_;
    pid_t manager_pid_ = -1;
};

TEST_F(WindowTitleX11, FrameRateReachesBothNamesAsUtf8)
{
    HostWindow window;
    ASSERT_TRUE(window.open(1, 240, 160, kTitle, nullptr, false, false, false, false));
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window.impl()->window, &info)) << SDL_GetError();
    ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
    const unsigned long xid = info.info.x11.window;
    ASSERT_NO_FATAL_FAILURE(manage(window, xid));
    const std::string id = std::to_string(xid);

    window.set_title_fps(true);
    Names n = present_until_named(window, id, is_rate_title);
    EXPECT_TRUE(is_rate_title(n.wm)) << "WM_NAME: " << n.wm;
    EXPECT_TRUE(is_rate_title(n.net)) << "_NET_WM_NAME: " << n.net;

    window.set_title_fps(false);
    n = present_until_named(window, id, is_plain_title);
    EXPECT_EQ(n.wm, kTitle);
    EXPECT_EQ(n.net, kTitle);
    window.close();
}

}  // namespace
}  // namespace ostrel
