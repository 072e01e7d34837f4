// TCP mode's guest worker: the thread that runs the guest while the debug
// server runs on run_game's thread, driven by a command word under a mutex
// (park, run frame after frame, one frame, one step, quit).
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "session/loop/guest_status.h"
#include "session/record/guest_stack.h"
#include "session/record/loop_state.h"

namespace ostrel {

struct Session;

enum WorkerCommand : int32_t {
    kWorkerPark = 0,
    kWorkerRun = 1,
    kWorkerOneFrame = 2,
    kWorkerQuit = 3,
    kWorkerOneStep = 4,
};

// Steps without a new vblank after which a frame counts as wedged.
inline constexpr uint64_t kWedgeSteps = 2000000;
// How long a park waits for the worker to finish its frame.
inline constexpr int kParkTimeoutMs = 2000;
// How long a frame or a step asked of the worker is waited for: far past a
// healthy frame, even under the sanitizers on a loaded machine, and short
// of the bridge's fatal instruction limit in a handler that spins. A guest
// stuck in a handler that never returns keeps running on the worker after
// it, and the caller answers.
inline constexpr int kWorkerWaitMs = 2000;
// The worker's stack, as every thread that runs guest code has it.
inline constexpr size_t kGuestWorkerStack = kGuestThreadStack;

// kWedged: kWedgeSteps without a new vblank. kStopAsked: the session is
// ending (runtime_stop_asked). kUnfinished: only from the waits below, the
// worker still runs the frame or step after kWorkerWaitMs.
enum class FrameEnd { kDone, kWedged, kBreak, kStopAsked, kUnfinished };

// Steps until the next vblank starts, the wedge limit, the break address or
// a stop request.
FrameEnd run_guest_frame(Session& s, GuestStatusCopy& status);

struct GuestWorker {
    std::mutex mutex;
    std::condition_variable cond;
    int32_t command = kWorkerPark;
    bool parked = true;
    // One frame and one step requests: the last one asked, the last one the
    // worker finished and how it ended.
    uint64_t asked = 0;
    uint64_t answered = 0;
    FrameEnd answer = FrameEnd::kDone;

    Session* session = nullptr;
    GuestStatusCopy status;
    pthread_t thread{};
    bool started = false;

    GuestWorker() = default;
    GuestWorker(const GuestWorker&) = delete;
    GuestWorker& operator=(const GuestWorker&) = delete;
    ~GuestWorker();
};

// Starts the worker parked; false (with a line on standard error) when the
// thread could not be created.
bool guest_worker_start(GuestWorker& w, Session& s);
// Command quit, then join; nothing when it never started.
void guest_worker_stop(GuestWorker& w);

// Stops a run at its next frame boundary; true once the worker is parked
// (waits at most kParkTimeoutMs).
bool guest_worker_park(GuestWorker& w);
// Whether the worker is parked with nothing asked of it: only then may
// another thread touch the guest.
bool guest_worker_idle(GuestWorker& w);
// One frame on the worker, waited for at most kWorkerWaitMs: how it ended,
// or kUnfinished (the worker goes on with it and parks once it ends).
FrameEnd worker_step_frame(GuestWorker& w);
// One step on the worker, for a caller that found it idle: kDone, or
// kUnfinished as above.
FrameEnd worker_step_inst(GuestWorker& w);
void worker_continue(GuestWorker& w);
std::string headless_run_status(GuestWorker& w);

}  // namespace ostrel
