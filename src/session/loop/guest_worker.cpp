/*
 * Runs the guest on a second thread that takes its orders from one command word. A caller changes
 * the word under the mutex and signals; the worker copies it, lets go of the mutex while the guest
 * runs, then reports through the parked flag and a ticket number. Both directions share one
 * condition variable, so each wait tests its own predicate. Between frames the command decides
 * whether the worker goes on, parks or leaves its loop.
 */
#include "session/loop/guest_worker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "hardware/machine.h"
#include "runtime/core/globals.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/globals.h"
#include "session/files/session_traces.h"
#include "session/loop/main_loop.h"
#include "session/record/session.h"

namespace ostrel {

namespace {

// Address 0 means no break is set. R15 is compared after a whole step, so only the place where a
// step ended can match.
bool at_break()
{
    const uint32_t pc = std::atomic_ref<uint32_t>(g_runtime_break_pc).load(std::memory_order_relaxed);
    return pc != 0 && g_cpu.R[15] == pc;
}

void worker_loop(GuestWorker& w)
{
    Session& s = *w.session;
    for (;;) {
        std::unique_lock<std::mutex> lock(w.mutex);
        if (w.command == kWorkerPark) {
            w.parked = true;
            w.cond.notify_all();
            // The wait is cut into rounds of 4 ms; a round that ends without a new command goes
            // through the continue below and parks again.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
            w.cond.wait_until(lock, until, [&] { return w.command != kWorkerPark; });
        }
        const int32_t c = w.command;
        if (c == kWorkerQuit) return;
        if (c == kWorkerPark) continue;
        // Read under the same lock as the command, so the answer is tied to this request. If
        // ticket 5 was given up on and ticket 6 is asked meanwhile, answered becomes 5, the caller
        // of 6 keeps waiting and its command runs next.
        const uint64_t ticket = w.asked;
        // From here until the frame ends the guest belongs to this thread.
        w.parked = false;
        lock.unlock();

        // A single step leaves this value alone, so its answer is kDone.
        FrameEnd end = FrameEnd::kDone;
        if (c == kWorkerOneStep) {
            run_one_step(*s.machine, s.counters);
            guest_status_publish(w.status, s);
        } else {
            end = run_guest_frame(s, w.status);
            if (end == FrameEnd::kDone && s.trace.open()) {
                s.bus().io.settle_timers();
                wram_trace_diff(s.trace);
            }
        }

        lock.lock();
        if (c == kWorkerOneFrame || c == kWorkerOneStep) {
            w.answered = ticket;
            w.answer = end;
            // Parks unless a newer command came while this ran (a request
            // asked after an earlier one was given up on, quit).
            if (w.command == c && w.asked == ticket) w.command = kWorkerPark;
        } else if (end != FrameEnd::kDone) {
            // A run that wedged, reached the break address or was asked to
            // stop parks; a newer command (one frame, quit) stays.
            if (w.command == kWorkerRun) w.command = kWorkerPark;
        }
        // Parked from here on: the caller woken next may touch the guest at once.
        if (w.command == kWorkerPark) w.parked = true;
        w.cond.notify_all();
    }
}

// Asks the worker for one frame or one step and waits for its answer.
FrameEnd ask_worker(GuestWorker& w, int32_t command)
{
    std::unique_lock<std::mutex> lock(w.mutex);
    if (!w.started) return FrameEnd::kStopAsked;
    const uint64_t ticket = ++w.asked;
    w.command = command;
    w.cond.notify_all();
    // On a timeout the command and ticket stay in place: the worker still finishes the request and
    // then parks by itself.
    if (!w.cond.wait_for(lock, std::chrono::milliseconds(kWorkerWaitMs), [&] { return w.answered >= ticket; }))
        return FrameEnd::kUnfinished;
    return w.answer;
}

void* worker_entry(void* arg)
{
    worker_loop(*static_cast<GuestWorker*>(arg));
    return nullptr;
}

}  // namespace

FrameEnd run_guest_frame(Session& s, GuestStatusCopy& status)
{
    const uint64_t v0 = g_runtime_vblank_starts;
    uint64_t n = 0;
    for (;;) {
        run_one_step(*s.machine, s.counters);
        guest_status_publish(status, s);
        // The vblank test comes first, so a step that both starts a vblank and lands on the break
        // address counts as a finished frame.
        if (g_runtime_vblank_starts != v0) return FrameEnd::kDone;
        if (at_break()) return FrameEnd::kBreak;
        if (runtime_stop_asked()) return FrameEnd::kStopAsked;
        if (++n >= kWedgeSteps) return FrameEnd::kWedged;
    }
}

GuestWorker::~GuestWorker()
{
    guest_worker_stop(*this);
}

bool guest_worker_start(GuestWorker& w, Session& s)
{
    // Session and status are filled in before the thread exists, so the worker finds them set and
    // readers have values before the first step.
    w.session = &s;
    guest_status_publish(w.status, s);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    int rc = pthread_attr_setstacksize(&attr, kGuestWorkerStack);
    if (rc == 0) rc = pthread_create(&w.thread, &attr, worker_entry, &w);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread calls return their error code instead of setting errno, so rc is what gets
        // printed.
        std::fprintf(stderr, "[ostrel:runtime] guest worker thread failed to start: %s\n", std::strerror(rc));
        return false;
    }
    w.started = true;
    return true;
}

void guest_worker_stop(GuestWorker& w)
{
    if (!w.started) return;
    {
        // The lock must be gone before the join, because the worker needs the mutex to read the
        // quit command. A frame in progress is finished first.
        const std::lock_guard<std::mutex> lock(w.mutex);
        w.command = kWorkerQuit;
        w.cond.notify_all();
    }
    pthread_join(w.thread, nullptr);
    w.started = false;
}

bool guest_worker_park(GuestWorker& w)
{
    std::unique_lock<std::mutex> lock(w.mutex);
    // Only a free run is turned into a park. A requested frame or step keeps its command and parks
    // when it ends, which the wait below also covers.
    if (w.command == kWorkerRun) w.command = kWorkerPark;
    w.cond.notify_all();
    if (w.parked && w.command == kWorkerPark) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kParkTimeoutMs);
    w.cond.wait_until(lock, until, [&] { return w.parked && w.command == kWorkerPark; });
    return w.parked && w.command == kWorkerPark;
}

bool guest_worker_idle(GuestWorker& w)
{
    const std::lock_guard<std::mutex> lock(w.mutex);
    // The flag alone is not enough: after a request is posted, parked stays true until the worker
    // picks the command up.
    return w.parked && w.command == kWorkerPark;
}

FrameEnd worker_step_frame(GuestWorker& w)
{
    return ask_worker(w, kWorkerOneFrame);
}

FrameEnd worker_step_inst(GuestWorker& w)
{
    return ask_worker(w, kWorkerOneStep);
}

void worker_continue(GuestWorker& w)
{
    const std::lock_guard<std::mutex> lock(w.mutex);
    w.command = kWorkerRun;
    w.cond.notify_all();
}

std::string headless_run_status(GuestWorker& w)
{
    int32_t command = 0;
    bool parked = false;
    {
        const std::lock_guard<std::mutex> lock(w.mutex);
        command = w.command;
        parked = w.parked;
    }
    // A run told to park reads "paused" at once, while parked stays false until its current frame
    // ends.
    const char* run = "paused";
    if (command == kWorkerRun) run = "running";
    if (command == kWorkerOneFrame || command == kWorkerOneStep) run = "stepping";
    if (command == kWorkerQuit) run = "quit";
    char text[192];
    std::snprintf(text, sizeof text,
                  "{\"ok\":true,\"run\":\"%s\",\"parked\":%s,\"pc\":\"0x%08X\",\"cpsr\":\"0x%08X\",\"frame\":%llu,"
                  "\"vblank_starts\":%llu}",
                  run, parked ? "true" : "false", guest_status_load(w.status.pc), guest_status_load(w.status.cpsr),
                  static_cast<unsigned long long>(guest_status_load(w.status.frames)),
                  static_cast<unsigned long long>(guest_status_load(w.status.vblank_starts)));
    return text;
}

}  // namespace ostrel
