// In-process window sessions for tests: run_game with --window on a thread
// with a large stack, the game's frame hook acting as the player (pushing
// key events into SDL's queue at chosen frames) and a fingerprint of the
// machine at a frame start.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "runtime/time/bus_interface.h"
#include "session/loop/frame_hooks.h"
#include "session/run_game.h"
#include "support/cart_image.h"
#include "support/sha1_hex.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

extern char** environ;

namespace ostrel_test {

namespace window_session {

using ostrel_test::contains;

// ---- the player ------------------------------------------------------------

// Called at every frame start on the session's thread.
inline std::function<void(const ostrel::GameFrameInfo&)> g_player;

inline void frame_hook(const ostrel::GameFrameInfo* info)
{
    if (g_player) g_player(*info);
}

// Called at every vblank start (as the game's touch mapper, pressing
// nothing): an event pushed here is polled by the present hook that follows
// at the next instruction boundary.
inline std::function<void(uint64_t frame)> g_vblank_player;

inline uint16_t vblank_hook(const ostrel::TouchMapInput* input)
{
    if (g_vblank_player) g_vblank_player(input->frame);
    return 0x3FF;
}

inline void push_key(SDL_Keycode key, uint16_t mod = KMOD_NONE)
{
    for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
        SDL_Event e{};
        e.type = type;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = key;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
    }
}

inline void push_event(Uint32 type)
{
    SDL_Event e{};
    e.type = type;
    SDL_PushEvent(&e);
}

// FNV-1a over the guest memory and the I/O registers: what the game is.
inline uint64_t machine_fingerprint(const ostrel::GameFrameInfo& info)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    const gba::GbaBus* bus = runtime_active_bus();
    mix(bus->memory, gba::GbaBus::kMemorySize);
    mix(info.io_regs, info.io_size);
    return h;
}

// ---- running a session -----------------------------------------------------

struct SessionCall {
    std::vector<std::string> args;
    ostrel::RunOptions options;
    int result = -1;
};

inline void* session_thread(void* arg)
{
    SessionCall* call = static_cast<SessionCall*>(arg);
    std::vector<char*> argv;
    for (std::string& a : call->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    call->result = ostrel::run_game(static_cast<int>(call->args.size()), argv.data(), call->options);
    return nullptr;
}

// `cart` names a cartridge image of the test build (cart_image).
class WindowSessionTest : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        std::vector<std::string> names;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "OSTREL_", 7) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
        }
        for (const std::string& name : names) unsetenv(name.c_str());
        bios = at("bios.bin");
        std::filesystem::copy_file(OSTREL_TEST_BIOS, bios);
    }

    void use_cart(const std::string& cart)
    {
        rom = at(cart + ".gba");
        std::filesystem::copy_file(ostrel_test::cart_image(cart), rom);
    }

    void TearDown() override
    {
        g_player = nullptr;
        g_vblank_player = nullptr;
        TempDirTest::TearDown();
    }

    struct Run {
        int result = -1;
        std::string out, err;
    };

    // run_game with a window and `extra` arguments, on a thread with a large
    // stack as the programs give it; its output captured.
    Run run(const std::vector<std::string>& extra)
    {
        SessionCall call;
        call.args = {at("ostrel-run"), "--window",
                     "--rom",          rom,
                     "--rom-sha1",     ostrel_test::file_sha1(rom),
                     "--bios",         bios,
                     "--bios-sha1",    ostrel_test::file_sha1(bios),
                     "--save-path",    at("game.sav")};
        call.args.insert(call.args.end(), extra.begin(), extra.end());
        call.options.frame_hook = frame_hook;
        if (g_vblank_player) call.options.touch_mapper = vblank_hook;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t{64} << 20);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, session_thread, &call);
        pthread_attr_destroy(&attr);
        if (rc == 0) pthread_join(thread, nullptr);
        Run r;
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        r.result = rc == 0 ? call.result : -1;
        return r;
    }

    // "name=<number>" of the exit summary; UINT64_MAX when missing.
    static uint64_t summary_number(const std::string& out, const std::string& name)
    {
        const size_t at = out.find(" " + name + "=");
        if (at == std::string::npos) return UINT64_MAX;
        return std::strtoull(out.c_str() + at + name.size() + 2, nullptr, 10);
    }

    std::string rom, bios;
};

}  // namespace window_session

}  // namespace ostrel_test
