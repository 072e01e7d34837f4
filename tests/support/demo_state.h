// A state of a cartridge made in the test: the session library runs it
// interpreted in this process to a frame, the test's change is made to the
// live machine at that frame's start, and the state is saved there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/time/bus_interface.h"
#include "session/loop/frame_hooks.h"
#include "session/run_game.h"
#include "tools/snapshot/snapshot.h"

namespace ostrel_test {

struct StateRequest {
    std::string rom, rom_sha1, bios;
    std::string save_path;  // the save file of the run that makes the state (removed first)
    std::string state_path;
    uint64_t frame = 0;
    std::function<void()> change;  // on the live machine, before the save
};

namespace demo_state_detail {

struct Pending {
    const StateRequest* request = nullptr;
    bool saved = false;
    std::string error;
};
inline Pending g_pending;

inline void save_at_frame(const ostrel::GameFrameInfo* info)
{
    Pending& p = g_pending;
    if (p.request == nullptr || p.saved || info->frame != p.request->frame) return;
    if (p.request->change) p.request->change();
    ostrel::SnapshotContext ctx;
    ctx.bus = runtime_active_bus();
    ctx.ppu = runtime_active_ppu();
    ctx.rom_sha1 = p.request->rom_sha1.c_str();
    ctx.mod_state_registry = ostrel::ModStateRegistry::instance();
    p.saved = ostrel::snapshot_save_file(p.request->state_path.c_str(), ctx, &p.error);
}

}  // namespace demo_state_detail

// True once the state is written; a failure is reported to the test.
inline bool make_state(const StateRequest& request)
{
    using demo_state_detail::g_pending;
    std::error_code ec;
    std::filesystem::remove(request.save_path, ec);
    g_pending = {};
    g_pending.request = &request;
    ostrel::RunOptions options;
    options.title = "state";
    options.rom_sha1 = request.rom_sha1.c_str();
    options.frame_hook = &demo_state_detail::save_at_frame;
    std::vector<std::string> a = {"ostrel-run",
                                  "--rom",
                                  request.rom,
                                  "--rom-sha1",
                                  request.rom_sha1,
                                  "--bios",
                                  request.bios,
                                  "--save-path",
                                  request.save_path,
                                  "--frames",
                                  std::to_string(request.frame + 1),
                                  "--quiet"};
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    setenv("OSTREL_FORCE_INTERP", "1", 1);
    const int result = ostrel::run_game(static_cast<int>(argv.size()), argv.data(), options);
    unsetenv("OSTREL_FORCE_INTERP");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(g_pending.saved) << g_pending.error;
    const bool saved = result == 0 && g_pending.saved;
    g_pending = {};
    return saved;
}

}  // namespace ostrel_test
