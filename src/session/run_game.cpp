#include "session/run_game.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "host/host_window.h"
#include "host/touch_input.h"
#include "platform/env_switch.h"
#include "platform/stop_request.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/self_heal.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "session/end/session_end.h"
#include "session/files/frame_dump.h"
#include "session/files/input_replay.h"
#include "session/files/save_flush.h"
#include "session/loop/frame_hooks.h"
#include "session/loop/frame_pacer.h"
#include "session/loop/frame_work.h"
#include "session/loop/host_pump.h"
#include "session/loop/main_loop.h"
#include "session/start/machine_setup.h"
#include "tools/tools_stubs.h"

namespace ostrel {

namespace {

// Everything one session keeps in run_game's frame.
struct Session {
    explicit Session(const RunOptions& o) : options(o) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { teardown(); }

    const RunOptions& options;
    std::string program_path;
    SessionSettings settings;
    std::string error;
    StartupImages images;
    std::optional<gba::GbaBus> bus;
    std::optional<gba::GbaPpu> ppu;
    SessionFlags flags;
    SessionCounters counters;
    GuestStepContext step;
    SnapshotTemplate snapshot;
    SaveFlushContext flush;
    WramTrace trace;
    std::optional<FrameStartClosure> frame_start;
    std::optional<VblankClosure> vblank;
    bool replay_flag = false;
    HostWindow* host_window = nullptr;
    HostWindow window;
    std::vector<uint8_t> frame_buffer;
    FrameDumpSettings dump;
    FramePhaseRing phase;
    std::optional<FramePacer> pacer;
    SessionInput input;
    HostPumpContext pump;
    LoopState loop;
    bool present_in_place = false;
    bool suspend_saved_at_exit = false;

    SessionConfig& config() { return settings.config; }
    void teardown();
};

void Session::teardown()
{
    runtime_set_fatal_hook(nullptr, nullptr);
    runtime_set_present_hook({});
    runtime_set_periodic_hook({});
    input.record.close();
    trace.close();
    if (pacer) {
        pacer->close();
        pacer.reset();
    }
    window.close();
    host_window = nullptr;
    runtime_set_vblank_hook({});
    runtime_set_frame_start_hook({});
    trace.regions.clear();
    if (bus) {
        if (runtime_active_bus() == &*bus) runtime_set_active_bus(nullptr);
        if (runtime_active_ppu() == &*ppu) runtime_set_active_ppu(nullptr);
    }
    ppu.reset();
    bus.reset();
    images.rom.clear();
    images.rom.shrink_to_fit();
    clear_session_exit_hooks();
}

int setup_failure()
{
    self_heal_shutdown();
    runtime_end_session();
    return 1;
}

// Hooks, contexts and traces of the machine set-up after the boot.
void install_machine_services(Session& s)
{
    gba::GbaBus& bus = *s.bus;
    gba::GbaPpu& ppu = *s.ppu;
    s.counters = SessionCounters{};
    s.step = make_step_context(bus, ppu, s.counters);
    s.snapshot = make_snapshot_template(bus, ppu, s.images.rom_sha1, s.counters);
    s.flush = SaveFlushContext{&bus, &s.config(), &s.error};
    // A fatal guest stop still writes the save.
    runtime_set_fatal_hook([](void* flush) { save_flush(*static_cast<SaveFlushContext*>(flush)); }, &s.flush);

    if (env_string("OSTREL_WRAM_TRACE") && wram_trace_setup(&s.trace)) wram_trace_add_bus_regions(s.trace, bus);
    s.loop.last_trace_frame = ppu.frame_counter;

    if (s.options.frame_hook != nullptr) {
        s.frame_start.emplace(FrameStartClosure{s.options, ppu, bus});
        const FrameStartClosure* closure = &*s.frame_start;
        runtime_set_frame_start_hook([closure] { call_game_frame_hook(*closure); });
        call_game_frame_hook(*closure);
    }

    const std::optional<std::string> replay = env_string("OSTREL_INPUT_REPLAY");
    s.replay_flag = replay && !replay->empty();
    s.host_window = nullptr;

    if (s.options.touch_mapper != nullptr) {
        TouchInput::instance()->set_claims(s.options.touch_claims);
        touch_set_headless_geometry(nullptr, ppu);
        s.vblank.emplace(VblankClosure{ppu, bus, s.replay_flag, s.host_window, s.options});
        const VblankClosure* closure = &*s.vblank;
        runtime_set_vblank_hook([closure] { apply_touch_keys(*closure); });
        if (!s.config().quiet) {
            std::printf("touch_policy=ENABLED claims=0x%x%s\n", s.options.touch_claims,
                        s.replay_flag ? " (suspended: input replay)" : "");
        }
    }
}

FrameWorkContext frame_work_context(Session& s)
{
    FrameWorkContext ctx{*s.ppu,
                         *s.bus,
                         s.config(),
                         s.window,
                         s.frame_buffer,
                         s.counters.last_presented_frame,
                         s.counters.frames_presented,
                         s.loop.quit_requested,
                         s.loop.fast_forward_active,
                         s.loop.fast_forward_multiplier,
                         s.pacer,
                         s.dump,
                         {},
                         {},
                         {},
                         s.phase};
    ctx.host_pump = [&s] { host_pump(s.pump); };
    if (s.input.replay.active) ctx.replay_apply = [&s] { input_replay_apply(s.input.replay, *s.ppu, s.bus->io); };
    return ctx;
}

std::string keymap_folder(const std::string& program_path)
{
    if (program_path.empty()) return ".";
    const std::filesystem::path folder = std::filesystem::path(program_path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// Window mode: opens and configures the window; false after its failure line.
bool open_session_window(Session& s)
{
    SessionConfig& c = s.config();
    gba::GbaPpu& ppu = *s.ppu;
    if (!HostWindow::available()) {
        std::fprintf(stderr, "[ostrel:runtime] --window requested but SDL2 is not available in this build\n");
        return false;
    }
    s.window.option = s.options.window_option;
    const char* title = (s.options.title != nullptr && s.options.title[0] != '\0') ? s.options.title : "ostrel";
    if (!s.window.open(c.scale, ppu.frame_width(), ppu.frame_height(), title,
                       c.screen.empty() ? nullptr : c.screen.c_str(), c.linear_filter, c.sharp_filter,
                       s.flags.resize_view_enabled, s.options.window_adaptive != 0)) {
        return false;
    }
    const std::string folder = keymap_folder(s.program_path);
    s.window.load_keymap(folder, s.options.assist_tools_default, s.options.fast_forward_default);
    s.window.set_touch_policy(s.options.touch_mapper != nullptr, s.options.touch_claims, s.options.touch_pad_default,
                              c.touch_emulation);
    s.window.load_touch_config(folder);
    s.window.set_overlay_callback(s.options.present_overlay);
    s.window.set_margins(ppu.margin_left, ppu.margin_right, ppu.margin_top, ppu.margin_bottom);
    s.host_window = &s.window;
    if (c.fullscreen != 0) s.window.set_fullscreen(c.fullscreen);
    s.window.set_volume(c.volume);
    s.window.set_title_fps(s.options.title_fps != 0);
    if (s.frame_buffer.empty()) s.frame_buffer.assign(ppu.frame_bytes(), 0);
    frame_pacer_start(s.pacer);
    return true;
}

bool present_in_place_allowed()
{
    const std::optional<std::string> v = env_string("OSTREL_PRESENT_IN_PLACE");
    if (v && !v->empty() && (*v)[0] == '0') return false;
    return !ws_sidecar_armed();
}

bool file_exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// --load-state, or a pending suspend state; false after a failed --load-state.
bool load_start_state(Session& s)
{
    SessionConfig& c = s.config();
    gba::GbaPpu& ppu = *s.ppu;
    std::string err;
    if (!c.load_state.empty()) {
        if (!session_load_state_file(s.snapshot, c.load_state, &err)) {
            std::fprintf(stderr, "[ostrel:runtime] --load-state \"%s\" failed: %s\n", c.load_state.c_str(),
                         err.c_str());
            return false;
        }
        std::printf("savestate_loaded path=\"%s\" pc=0x%08x frame=%llu\n", c.load_state.c_str(), g_cpu.R[15],
                    static_cast<unsigned long long>(ppu.frame_counter));
        std::fflush(stdout);
        return true;
    }
    if (s.options.resume_suspend != 1) return true;
    const std::string pending = suspend_pending_path(c);
    const std::string state = suspend_state_path(c);
    if (!file_exists(pending) || !file_exists(state)) return true;
    if (session_load_state_file(s.snapshot, state, &err)) {
        std::printf("suspend_resumed path=\"%s\" frame=%llu\n", state.c_str(),
                    static_cast<unsigned long long>(ppu.frame_counter));
        std::fflush(stdout);
        s.counters.last_presented_frame = ppu.frame_counter - 1;
    } else {
        std::fprintf(stderr, "[ostrel:runtime] suspend resume failed: %s (booting normally)\n", err.c_str());
    }
    suspend_clear_pending(c);
    return true;
}

// Window and headless set-up up to the first step; false after a failure.
bool prepare_loop(Session& s)
{
    SessionConfig& c = s.config();
    gba::GbaPpu& ppu = *s.ppu;
    s.dump = frame_dump_settings_from_env();
    frame_phase_setup(s.phase);
    s.pump.config = &c;
    if (c.window && !open_session_window(s)) return false;

    s.counters.last_presented_frame = ppu.frame_counter;
    s.loop.fast_forward_multiplier = std::clamp(s.window.fast_forward_multiplier(), 2, 10);
    s.loop.fast_forward_active = false;

    if (!session_input_start(&s.input, c.quiet)) return false;
    if (c.window) runtime_set_periodic_hook([&s] { host_pump(s.pump); });

    s.present_in_place = present_in_place_allowed();
    if (c.window && s.present_in_place) {
        std::fprintf(stderr,
                     "[ostrel:runtime] present-in-place ON (frame-boundary resume misses eliminated structurally; "
                     "OSTREL_PRESENT_IN_PLACE=0 to disable)\n");
        runtime_set_present_hook([&s] {
            FrameWorkContext ctx = frame_work_context(s);
            return windowed_present_hook(ctx);
        });
    }
    s.loop.step_limit = loop_step_limit(c);
    if (!load_start_state(s)) return false;
    demo_input_setup(&s.input.demo, c.window);

    s.loop.start_frame = ppu.frame_counter;
    s.loop.last_flush_frame = ppu.frame_counter;
    if (!c.window && c.frames >= 0 && c.tcp_port <= 0 && !s.input.demo.active && !s.input.replay.active &&
        s.present_in_place) {
        std::fprintf(stderr,
                     "[ostrel:runtime] headless present-in-place ON (unwind at final frame only; "
                     "OSTREL_PRESENT_IN_PLACE=0 to disable)\n");
        const HeadlessPresentClosure closure{ppu, s.loop.start_frame, c};
        runtime_set_present_hook([closure] { return headless_present_hook(closure); });
        s.loop.last_flush_frame = ppu.frame_counter;
    }
    return true;
}

LoopContext loop_context(Session& s)
{
    LoopContext ctx{s.step, *s.bus, *s.ppu, s.config(), s.loop, s.counters.last_presented_frame, {}, s.config().window};
    LoopHooks& h = ctx.hooks;
    if (s.input.replay.active) h.replay_apply = [&s] { input_replay_apply(s.input.replay, *s.ppu, s.bus->io); };
    if (s.input.demo.active) h.demo_apply = [&s] { demo_input_apply(s.input.demo, *s.ppu, s.bus->io); };
    if (s.trace.open()) h.memory_trace_diff = [&s] { wram_trace_diff(s.trace); };
    h.save_flush = [&s] { return save_flush(s.flush); };
    if (ctx.window) {
        h.host_pump = [&s] { host_pump(s.pump); };
        h.frame_work = [&s] {
            FrameWorkContext fw = frame_work_context(s);
            loop_frame_work(fw);
        };
        h.present_paused = [&s] {
            if (!s.frame_buffer.empty()) s.window.present(s.frame_buffer.data());
        };
    }
    return ctx;
}

int end_session(Session& s)
{
    SessionEndContext end{s.options,
                          s.config(),
                          s.images.header,
                          *s.bus,
                          *s.ppu,
                          s.counters,
                          s.window,
                          s.config().window,
                          s.suspend_saved_at_exit,
                          [&s] { return save_flush(s.flush); },
                          [&s] { frame_phase_dump(s.phase); },
                          {}};
    return session_end(end);
}

// Modes that this build cannot run yet end here with their line.
bool mode_available(const SessionConfig& c)
{
    if (c.tcp_port > 0) {
        std::fprintf(stderr, "[ostrel:runtime] --tcp %d: TCP debug mode is not built yet\n", c.tcp_port);
        return false;
    }
    if (c.tcp_observe_port > 0) {
        std::fprintf(stderr, "[ostrel:runtime] --tcp-observe %d: TCP debug mode is not built yet\n",
                     c.tcp_observe_port);
        return false;
    }
    return true;
}

int run_session(Session& s, int argc, char** argv)
{
    StartupContext start{argc, argv, s.options, s.program_path, s.settings, s.error, s.images};
    bool handed_off = false;
    int result = 1;
    if (!session_startup(start, &handed_off, &result)) return 1;
    if (handed_off) return result;

    s.bus.emplace();
    s.ppu.emplace();
    MachineSetup setup{s.options,         s.config(),      s.error, s.images.bios, s.images.rom,
                       s.images.rom_sha1, s.images.header, *s.bus,  *s.ppu,        s.flags};
    if (!machine_setup(setup)) return 1;
    install_machine_services(s);

    if (!mode_available(s.config())) return setup_failure();
    if (!prepare_loop(s)) return setup_failure();
    LoopContext loop = loop_context(s);
    run_main_loop(loop);
    return end_session(s);
}

}  // namespace

int run_game(int argc, char** argv, const RunOptions& options)
{
    clear_session_entry_hooks();
    // SIGINT, SIGTERM and SIGHUP end the session as a normal end.
    const StopSignals stop_signals;
    Session session(options);
    session.program_path = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
    return run_session(session, argc, argv);
}

}  // namespace ostrel
