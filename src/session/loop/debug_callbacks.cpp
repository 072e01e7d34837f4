/*
 * Builds the callback tables through which the debug server reaches a session, over a common base
 * of registers, bus, PPU, trace and miss queries. In TCP mode the guest runs on a GuestWorker, and
 * callbacks that touch the machine first make sure it is parked. In observe mode the emulation
 * thread owns the machine, so saves, loads and machine bodies are posted to s.mailbox while status
 * is read from s.status_copy. The lambdas hold the session and the worker by reference, so both
 * must outlive every use of the context.
 */
#include "session/loop/debug_callbacks.h"

#include <cstdio>
#include <string>
#include <utility>

#include "hardware/machine.h"
#include "host/touch_input.h"
#include "platform/file_replace.h"
#include "runtime/core/exec_logs.h"
#include "runtime/core/trace.h"
#include "runtime/heal/miss_log.h"
#include "runtime/runtime_arm.h"
#include "session/files/state_files.h"
#include "session/record/session.h"

namespace ostrel {

namespace {

// The game's command hook may call this several times for one command; the pieces add up in order.
// Bytes are taken by length, so a piece needs no terminating null.
void append_reply(std::string* reply, const char* bytes, size_t length)
{
    if (reply != nullptr && bytes != nullptr) reply->append(bytes, length);
}

// The fields both modes share.
DebugCommandContext base_context(Session& s)
{
    DebugCommandContext ctx;
    ctx.cpu_regs = &g_cpu;
    ctx.bus = &s.bus();
    ctx.ppu = &s.ppu();
    ctx.runtime_trace = [](RuntimeTraceEntry* out, unsigned max) { return runtime_trace_copy_last(out, max); };
    ctx.misses_query = [] { return self_heal_coverage_json(); };
    ctx.prehandler = [&s](const std::string& line, std::string& reply) { return session_prehandler(s, line, reply); };
    return ctx;
}

// The request carries body as a pointer, not a copy, so the caller's function must stay alive
// while the request is in use. Saves and loads pass null and use only the path.
bool observe_post(Session& s, uint8_t kind, const std::string& path, const std::function<void()>* body,
                  std::string& error)
{
    ObserveRequest request;
    request.kind = kind;
    request.path = path;
    request.body = body;
    return observe_mailbox_post(s.mailbox, request, error);
}

// True for a frame or step that ended as asked; else false with why.
bool worker_answered(FrameEnd end, std::string& err)
{
    // kDone returns at once and leaves err alone; the other ends set their text and share the
    // false return below.
    switch (end) {
    case FrameEnd::kDone: return true;
    case FrameEnd::kWedged: err = "wedged: no vblank in " + std::to_string(kWedgeSteps) + " steps"; break;
    case FrameEnd::kBreak: err = "stopped at the break address"; break;
    case FrameEnd::kStopAsked: err = "the session is ending"; break;
    case FrameEnd::kUnfinished:
        err = "not finished after " + std::to_string(kWorkerWaitMs / 1000) +
              " s: the guest still runs it (an interrupt handler that never returns?); quit ends the session";
        break;
    }
    return false;
}

}  // namespace

void observe_server_start(Session& s, int port)
{
    {
        // The flag is cleared under the lock before the server's thread exists, so the thread's
        // first request cannot meet a value left from an earlier shutdown.
        const std::lock_guard<std::mutex> lock(s.mailbox.mutex);
        s.mailbox.shutting_down = false;
    }
    // Published before the thread starts, so that an early status query already finds the
    // session's present values.
    guest_status_publish(s.status_copy, s);
    s.observe = std::make_unique<ObserveServer>();
    // The thread keeps this raw pointer while s.observe owns the object, so the server must not be
    // destroyed before its thread has ended.
    ObserveServer* server = s.observe.get();
    // The context is built on the calling thread and then lives in the closure. The lambda is
    // mutable because the server takes the context by non-const pointer.
    server->thread = std::thread([server, port, ctx = observe_debug_context(s)]() mutable {
        tcp_debug_server(&server->state, static_cast<uint16_t>(port), &ctx);
    });
    std::fprintf(stderr,
                 "[ostrel:runtime] windowed observe TCP on 127.0.0.1:%d (reads, touch_*, game commands, queued "
                 "savestates; no step)\n",
                 port);
}

DebugCommandContext tcp_debug_context(Session& s, GuestWorker& w)
{
    DebugCommandContext ctx = base_context(s);
    // The counters handed out below point into the worker's published copy, not into the live
    // session, so they can be read while the guest runs.
    GuestStatusCopy& st = w.status;
    ctx.step = [&w](std::string& err) { return worker_answered(worker_step_frame(w), err); };
    // On the worker too, which machine_access found parked: a step into a
    // handler that never returns leaves the server serving.
    ctx.step_inst = [&w](std::string& err) { return worker_answered(worker_step_inst(w), err); };
    ctx.savestate_save = [&s, &w](const std::string& path, std::string& err) {
        // Parking comes first because a snapshot of a running guest would mix states from
        // different moments. If the worker does not park, no file is written.
        if (!guest_worker_park(w)) {
            err = kNotParkedError;
            return false;
        }
        return snapshot_save_file(path.c_str(), session_snapshot_context(s), &err, ReplaceTarget::kRegularOnly);
    };
    ctx.savestate_load = [&s, &w](const std::string& path, std::string& err) {
        if (!guest_worker_park(w)) {
            err = kNotParkedError;
            return false;
        }
        const bool ok = session_load_state_file(s, path, &err);
        // Published after a failed load as well, so that the counters clients read describe the
        // machine as it stands now. The worker is parked and would not refresh them itself.
        guest_status_publish(w.status, s);
        return ok;
    };
    ctx.fp_save = [](const std::string& path, std::string& err) -> unsigned {
        // A count of 0 is the failure answer, so an empty ring is caught before any file is
        // written; the trace flag then tells "tracing is off" from "nothing has run yet".
        if (runtime_insn_fp_count() == 0) {
            err =
                g_runtime_insn_trace != 0
                    ? "no instruction fingerprints recorded yet: no guest instruction has run since the session started"
                    : "no instruction fingerprints recorded (start the session with OSTREL_INSN_TRACE=1)";
            return 0;
        }
        ReplaceResult written;
        const unsigned count = runtime_insn_fp_save_file(path.c_str(), &written);
        if (count == 0) err = "could not write " + replace_failure(path, written);
        return count;
    };
    ctx.irq_entries = &st.irq_entries;
    ctx.halt_steps = &st.halt_steps;
    ctx.steps = &st.steps;
    ctx.cycles_elapsed = &st.cycles;
    ctx.last_step_cycles = &st.last_step_cycles;
    ctx.sync_frames = &st.frames;
    // swi_entries and vblank_irqs_raised stay null: both read 0.
    ctx.run_continue = [&w] { worker_continue(w); };
    ctx.run_pause = [&w] { guest_worker_park(w); };
    ctx.run_status = [&w] { return headless_run_status(w); };
    // Never parks by itself: a running guest answers "not parked".
    ctx.machine_access = [&w](const std::function<void()>& body, std::string& err) {
        if (!guest_worker_idle(w)) {
            err = kNotParkedError;
            return false;
        }
        // Runs directly on the calling thread, with the worker idle for the duration.
        body();
        return true;
    };
    return ctx;
}

// The stepping, fingerprint, continue and pause callbacks are left unset, because here the
// emulation thread drives the guest and the server only asks.
DebugCommandContext observe_debug_context(Session& s)
{
    DebugCommandContext ctx = base_context(s);
    ctx.savestate_save = [&s](const std::string& path, std::string& err) {
        return observe_post(s, kObserveSave, path, nullptr, err);
    };
    ctx.savestate_load = [&s](const std::string& path, std::string& err) {
        return observe_post(s, kObserveLoad, path, nullptr, err);
    };
    // The frame the emulation thread last published.
    ctx.sync_frames = &s.status_copy.frames;
    ctx.run_status = [&s] {
        const GuestStatusCopy& st = s.status_copy;
        // With both counters at 20 digits the text has 127 characters, so it fits with its
        // terminating null. The values are loaded one by one and may belong to different moments.
        char text[160];
        std::snprintf(text, sizeof text,
                      "{\"ok\":true,\"run\":\"windowed\",\"parked\":false,\"pc\":\"0x%08X\",\"frame\":%llu,"
                      "\"vblank_starts\":%llu}",
                      guest_status_load(st.pc), static_cast<unsigned long long>(guest_status_load(st.frames)),
                      static_cast<unsigned long long>(guest_status_load(st.vblank_starts)));
        return std::string(text);
    };
    ctx.machine_access = [&s](const std::function<void()>& body, std::string& err) {
        return observe_post(s, kObserveMachine, std::string(), &body, err);
    };
    return ctx;
}

bool session_prehandler(const Session& s, const std::string& line, std::string& reply)
{
    if (touch_handle_command(line, reply)) return true;
    if (s.options.game_command == nullptr) return false;
    std::string collected;
    // A result of 0 means the game did not take the command. Whatever it appended is then
    // discarded with collected, and the line goes on to the server's own commands.
    if (s.options.game_command(line.c_str(), append_reply, &collected) == 0) return false;
    reply = std::move(collected);
    return true;
}

}  // namespace ostrel
