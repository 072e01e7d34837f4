// TCP mode's guest worker: the thread that runs the guest while the debug
// server runs on run_game's thread, driven by a command word under a mutex
// (park, run frame after frame, one frame, quit).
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

enum WorkerCommand : int32_t { kWorkerPark = 0, kWorkerRun = 1, kWorkerOneFrame = 2, kWorkerQuit = 3 };

// Steps without a new vblank after which a frame counts as wedged.
inline constexpr uint64_t kWedgeSteps = 2000000;
// How long a park waits for the worker to finish its frame.
inline constexpr int kParkTimeoutMs = 2000;
// The worker's stack, as every thread that runs guest code has it.
inline constexpr size_t kGuestWorkerStack = kGuestThreadStack;

enum class FrameEnd { kDone, kWedged, kBreak };

// Steps until the next vblank starts, the wedge limit or the break address.
FrameEnd run_guest_frame(Session& s, GuestStatusCopy& status);

struct GuestWorker {
    std::mutex mutex;
    std::condition_variable cond;
    int32_t command = kWorkerPark;
    bool parked = true;
    bool frame_done = false;
    bool frame_ok = true;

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
// One frame on the worker; false when it wedged or stopped at the break
// address.
bool worker_step_frame(GuestWorker& w);
void worker_continue(GuestWorker& w);
std::string headless_run_status(GuestWorker& w);

}  // namespace ostrel
