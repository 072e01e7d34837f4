/*
 * Runs one session from start to finish: start-up and machine set-up first, then either a TCP
 * debug session or the main loop, window or headless. One Session object carries the settings,
 * machine, window and counters through every step, and the hooks installed here keep its address,
 * so it must outlive them; its destructor unregisters them. Steps report failure by returning
 * false or a non-zero result, which run_session turns into the exit code. The order matters:
 * services need a machine that is set up, the window comes before the input and present hooks, and
 * a start state is loaded before the loop's frame counts are taken.
 */
#include "session/run_game.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hardware/machine.h"
#include "host/host_window.h"
#include "host/touch_input.h"
#include "platform/env_switch.h"
#include "platform/printable_text.h"
#include "platform/standard_output.h"
#include "platform/stop_request.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/self_heal.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"
#include "session/end/diagnostics.h"
#include "session/end/session_end.h"
#include "session/files/frame_dump.h"
#include "session/files/input_replay.h"
#include "session/files/save_flush.h"
#include "session/files/scripted_input.h"
#include "session/files/session_traces.h"
#include "session/files/state_files.h"
#include "session/loop/debug_callbacks.h"
#include "session/loop/frame_hooks.h"
#include "session/loop/frame_work.h"
#include "session/loop/guest_worker.h"
#include "session/loop/host_pump.h"
#include "session/loop/main_loop.h"
#include "session/loop/resize_view.h"
#include "session/record/frame_pacer.h"
#include "session/record/session.h"
#include "session/start/input_start.h"
#include "session/start/machine_setup.h"
#include "session/start/rom_resolution.h"
#include "tools/widescreen/ws_sidecar.h"

namespace ostrel {

namespace {

// Common exit for failures once the services are installed. It shuts down self-heal before the
// runtime session ends, and returns 1 so that a caller can pass its result straight on.
int setup_failure()
{
    self_heal_shutdown();
    runtime_end_session();
    return 1;
}

// Hooks and traces of the machine set-up after the boot.
void install_machine_services(Session& s)
{
    gba::GbaBus& bus = s.bus();
    gba::GbaPpu& ppu = s.ppu();
    s.counters = SessionCounters{};
    // A fatal guest stop still writes the miss reports and the save.
    runtime_set_fatal_hook(
        [](void* session) {
            // The hook takes no captures, so the session arrives through the untyped pointer
            // registered beside it. That pointer must stay valid until ~Session clears the hook.
            Session& stopping = *static_cast<Session*>(session);
            session_miss_reports(stopping.images.header);
            session_save_flush(stopping);
            input_record_flush(stopping.input.record);
        },
        &s);
    // A BIOS that is not the expected image is the first suspect of a stop.
    if (s.config().bios_digest_failed) {
        runtime_set_fatal_note("the " + bios_input_spec(s.config()).label + " \"" + s.config().bios_path +
                               "\" failed its digest check and is the likely cause");
    }

    // The order of the tests matters: set-up runs only when the variable is present, and the bus
    // regions are added only to a trace whose set-up succeeded.
    if (env_string("OSTREL_WRAM_TRACE") && wram_trace_setup(&s.trace)) wram_trace_add_bus_regions(s.trace, bus);
    s.loop.last_trace_frame = ppu.frame_counter;

    // The hook is called once by hand as well as registered, so the game gets its first call now
    // and does not wait for the next frame start.
    if (s.options.frame_hook != nullptr) {
        runtime_set_frame_start_hook([&s] { call_game_frame_hook(s); });
        call_game_frame_hook(s);
    }

    const std::optional<std::string> replay = env_string("OSTREL_INPUT_REPLAY");
    // A variable that is set but empty counts as no replay.
    s.replay_flag = replay && !replay->empty();
    s.host_window = nullptr;

    // Claims and geometry are in place before the vblank hook that applies the touch keys. A
    // replay does not prevent this set-up; here it only changes the printed line, for example
    // "touch_policy=ENABLED claims=0x3 (suspended: input replay)".
    if (s.options.touch_mapper != nullptr) {
        TouchInput::instance()->set_claims(s.options.touch_claims);
        touch_set_headless_geometry(nullptr, ppu);
        runtime_set_vblank_hook([&s] { apply_touch_keys(s); });
        if (!s.config().quiet) {
            std::printf("touch_policy=ENABLED claims=0x%x%s\n", s.options.touch_claims,
                        s.replay_flag ? " (suspended: input replay)" : "");
        }
    }
}

// Folder for the keymap and touch files. "/opt/game/play" gives "/opt/game"; a bare "play" has no
// parent folder and gives ".", as an empty path does.
std::string keymap_folder(const std::string& program_path)
{
    if (program_path.empty()) return ".";
    const std::filesystem::path folder = std::filesystem::path(program_path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// Window mode: opens and configures the window; false after the window's
// own failure line (SDL's reason).
bool open_session_window(Session& s)
{
    SessionConfig& c = s.config();
    gba::GbaPpu& ppu = s.ppu();
    s.window.option = s.options.window_option;
    const char* title = (s.options.title != nullptr && s.options.title[0] != '\0') ? s.options.title : "ostrel";
    if (!s.window.open(c.scale, ppu.frame_width(), ppu.frame_height(), title,
                       c.screen.empty() ? nullptr : c.screen.c_str(), c.linear_filter, c.sharp_filter,
                       s.flags.resize_view_enabled, s.options.window_adaptive != 0)) {
        return false;
    }
    // The same folder serves the keymap and the touch configuration. The touch policy is set
    // between the two loads, so the touch configuration is read with the policy already known to
    // the window.
    const std::string folder = keymap_folder(s.program_path);
    s.window.load_keymap(folder.c_str(), s.options.assist_tools_default, s.options.fast_forward_default);
    s.window.set_touch_policy(s.options.touch_mapper != nullptr, s.options.touch_claims, s.options.touch_pad_default,
                              c.touch_emulation);
    s.window.load_touch_config(folder.c_str());
    s.window.set_overlay_callback(s.options.present_overlay);
    s.window.set_margins(static_cast<int32_t>(ppu.margin_left), static_cast<int32_t>(ppu.margin_right),
                         static_cast<int32_t>(ppu.margin_top), static_cast<int32_t>(ppu.margin_bottom));
    // Set only once the window is open, so a null host_window means that the session has none. It
    // points into the session itself and owns nothing.
    s.host_window = &s.window;
    if (c.tcp_observe_port > 0) observe_server_start(s, c.tcp_observe_port);
    if (c.fullscreen != 0) s.window.set_fullscreen(c.fullscreen);
    s.window.set_volume(c.volume);
    s.window.set_title_fps(s.options.title_fps != 0);
    resize_view_update(s);
    // The size is read after resize_view_update has run. A buffer that already has content is
    // kept.
    if (s.frame_buffer.empty()) s.frame_buffer.assign(ppu.frame_bytes(), 0);
    frame_pacer_start(s.pacer);
    return true;
}

// Only the first character counts: "0" and "0x" both turn present-in-place off, while unset,
// empty, "1" or "off" leave the decision to the widescreen sidecar, which rules it out when armed.
bool present_in_place_allowed()
{
    const std::optional<std::string> v = env_string("OSTREL_PRESENT_IN_PLACE");
    if (v && !v->empty() && (*v)[0] == '0') return false;
    return !ws_sidecar_armed();
}

// The error_code form does not throw; a path that cannot be examined reads as missing.
bool file_exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// --load-state, or a pending suspend state; false after a failed --load-state.
bool load_start_state(Session& s)
{
    // An explicit --load-state wins over a suspend state and leaves the pending marker alone. Its
    // failure ends the start, whereas a suspend state that fails to load only prints a line and
    // the normal boot goes on.
    SessionConfig& c = s.config();
    gba::GbaPpu& ppu = s.ppu();
    std::string err;
    if (!c.load_state.empty()) {
        if (!session_load_state_file(s, c.load_state, &err)) {
            std::fprintf(stderr, "[ostrel:runtime] --load-state \"%s\" failed: %s\n",
                         printable_text(c.load_state).c_str(), printable_text(err).c_str());
            return false;
        }
        std::printf("savestate_loaded path=\"%s\" pc=0x%08x frame=%llu\n", printable_text(c.load_state).c_str(),
                    g_cpu.R[15], static_cast<unsigned long long>(ppu.frame_counter));
        flush_stdout();
        return true;
    }
    if (s.options.resume_suspend != 1) return true;
    const std::string pending = suspend_pending_path(c);
    const std::string state = suspend_state_path(c);
    // Both the marker and the state are needed. A state without a marker is not resumed, and a
    // marker without a state is left where it is.
    if (!file_exists(pending) || !file_exists(state)) return true;
    if (session_load_state_file(s, state, &err)) {
        std::printf("suspend_resumed path=\"%s\" frame=%llu\n", printable_text(state).c_str(),
                    static_cast<unsigned long long>(ppu.frame_counter));
        flush_stdout();
        // One less than the restored counter, so the resumed frame does not count as already
        // presented: a state at frame 900 leaves 899 here.
        s.counters.last_presented_frame = ppu.frame_counter - 1;
    } else {
        std::fprintf(stderr, "[ostrel:runtime] suspend resume failed: %s (booting normally)\n",
                     printable_text(err).c_str());
    }
    // Cleared after success and failure alike, so a state that cannot be loaded is not tried again
    // at the next start.
    suspend_clear_pending(c);
    return true;
}

// Window and headless set-up up to the first step; false after a failure.
bool prepare_loop(Session& s)
{
    SessionConfig& c = s.config();
    gba::GbaPpu& ppu = s.ppu();
    s.dump = frame_dump_settings_from_env();
    frame_phase_setup(s.phase);
    if (c.window) sound_dump_setup(s.sound_dump);
    if (c.window && !open_session_window(s)) return false;
    // This combination is only reported; the headless session carries on without the observe
    // server.
    if (!c.window && c.tcp_observe_port > 0) {
        std::fprintf(stderr, "[ostrel:runtime] --tcp-observe %d: the observe server runs beside a window only\n",
                     c.tcp_observe_port);
    }

    s.counters.last_presented_frame = ppu.frame_counter;
    host_pump_setup(s);
    // Read after the window set-up, because load_keymap receives the fast-forward default.
    s.loop.fast_forward_multiplier = clamp_fast_forward_multiplier(s.window.fast_forward_multiplier());
    s.loop.fast_forward_active = false;

    if (!session_input_start(&s.input, c.quiet)) return false;
    if (c.window) runtime_set_periodic_hook([&s] { window_pump_hook(s); });

    s.present_in_place = present_in_place_allowed();
    if (c.window && s.present_in_place) {
        std::fprintf(stderr,
                     "[ostrel:runtime] present-in-place ON (frame-boundary resume misses eliminated structurally; "
                     "OSTREL_PRESENT_IN_PLACE=0 to disable)\n");
        install_windowed_present_hook(s);
    }
    s.loop.step_limit = loop_step_limit(c);
    if (!load_start_state(s)) return false;
    demo_input_setup(&s.input.demo, c.window);

    // Taken after load_start_state, so a session that resumes at frame 5000 counts from 5000 and
    // not from the frame the boot had reached.
    s.loop.start_frame = ppu.frame_counter;
    s.loop.last_flush_frame = ppu.frame_counter;
    if (!c.window && c.frames >= 0) runtime_set_frame_start_hook([&s] { headless_frame_start_hook(s); });
    // Needs a headless run with a frame limit and neither demo nor replay input. It has to follow
    // session_input_start and demo_input_setup, which prepare the input state tested here.
    if (!c.window && c.frames >= 0 && c.tcp_port <= 0 && !s.input.demo.active && !s.input.replay.active &&
        s.present_in_place) {
        std::fprintf(stderr,
                     "[ostrel:runtime] headless present-in-place ON (unwind at final frame only; "
                     "OSTREL_PRESENT_IN_PLACE=0 to disable)\n");
        runtime_set_present_hook([&s] { return headless_present_hook(s); });
        s.loop.last_flush_frame = ppu.frame_counter;
    }
    return true;
}

// TCP mode: the debug server on this thread, the guest on the worker.
int run_tcp_session(Session& s)
{
    // run_session comes here only with a port above 0, so the upper limit is the one left to test.
    // Without it the cast to 16 bits would wrap, and 65536 would become port 0.
    const SessionConfig& c = s.config();
    if (c.tcp_port > 65535) {
        std::fprintf(stderr, "[ostrel:runtime] --tcp %d: port out of range (1..65535)\n", c.tcp_port);
        return setup_failure();
    }
    // A given state is loaded before the worker starts, so the guest never
    // runs from the BIOS reset vector first.
    if (!c.load_state.empty() && !load_start_state(s)) return setup_failure();
    GuestWorker worker;
    if (!guest_worker_start(worker, s)) return setup_failure();
    bool served = false;
    {
        DebugServerState state;
        DebugCommandContext ctx = tcp_debug_context(s, worker);
        // A stop request (a signal) ends the server as "quit" does.
        std::atomic<bool> served_out{false};
        std::thread stop_watch([&] {
            while (!served_out.load() && !stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!served_out.load()) state.request_stop();
        });
        served = tcp_debug_server(&state, static_cast<uint16_t>(c.tcp_port), &ctx);
        // Set before the join, or the watcher would keep polling until a stop request came. It
        // wakes every 20 ms, so the join is short, and it must finish before state leaves scope
        // because the thread uses it.
        served_out = true;
        stop_watch.join();
        // A guest that never finishes its frame (a handler that does not
        // return) leaves it now.
        runtime_request_end();
        guest_worker_stop(worker);
    }
    report_forced_end(s.bus());
    const bool flushed = session_save_flush(s);
    session_diagnostics_write(s.options, "exit", s.ppu().frame_counter);
    self_heal_shutdown();
    session_exit_reports(s.images.header, s.bus());
    runtime_end_session();
    const bool printed = flush_stdout();
    // A clean exit needs all three: the server ran, the save was flushed and standard output took
    // the last lines.
    return served && flushed && printed ? 0 : 1;
}

int run_session(Session& s, int argc, char** argv)
{
    // A value means that start-up has already decided the exit code, so no machine is built.
    if (const std::optional<int> result = session_startup(s, argc, argv)) return *result;

    s.machine.emplace();
    if (!machine_setup(s)) return 1;
    install_machine_services(s);
    // The start's lines go out before the game runs: a standard output whose
    // reader is already gone ends the session before its first frame.
    flush_stdout();

    // TCP mode branches off before prepare_loop, so it opens no window here, even when --window
    // was given.
    if (s.config().tcp_port > 0) return run_tcp_session(s);
    if (!prepare_loop(s)) return setup_failure();
    run_main_loop(s);
    return session_end(s);
}

}  // namespace

int run_game(int argc, char** argv, const RunOptions& options)
{
    clear_session_entry_hooks();
    // SIGINT, SIGTERM and SIGHUP end the session as a normal end.
    const StopSignals stop_signals;
    int result = 1;
    {
        // The inner block ends the session's life before SDL_Quit, so its window is closed while
        // SDL is still running.
        Session session(options);
        // A missing program name becomes an empty path, which keymap_folder reads as the current
        // folder.
        session.program_path = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
        result = run_session(session, argc, argv);
    }
    // SDL's state (also what asking for a video device leaves behind, and
    // this thread's own) ends with the session that used it.
    SDL_Quit();
    return result;
}

}  // namespace ostrel
