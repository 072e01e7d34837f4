// What the session record keeps for its loop: the host pump's state between
// its calls, the observe server with its one-slot mailbox, and the copies of
// the guest's status other threads read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/debug/debug_server.h"

namespace ostrel {

struct HostInputState;

// ---- Host pump --------------------------------------------------------------

// One rewind point: the PPU frame it was taken at and a whole snapshot.
struct RewindEntry {
    uint64_t frame = 0;
    std::vector<uint8_t> bytes;
};

// What the pump keeps between its calls beyond the loop's own state.
struct HostPumpState {
    bool assist_fast = false;  // the assist script's fast_on / fast_off
    uint64_t rewind_capacity = 0;
    uint64_t rewind_interval = 1;
    uint64_t next_rewind_capture = 0;
    std::deque<RewindEntry> rewind_history;  // oldest first

    // Set by the present hook around its pump call: a slot load or rewind is
    // then only recorded, the hook asks to unwind and the main loop applies
    // it before the next step (host_pump_apply_deferred).
    bool in_present_hook = false;
    int32_t deferred_slot = 0;
    bool deferred_rewind = false;
    bool deferred_observe_load = false;  // the observe server's load waits in its slot

    // Replaces HostWindow::poll_input when set (tests script the host).
    std::function<void(HostInputState*)> poll;

    bool load_deferred() const { return deferred_slot != 0 || deferred_rewind || deferred_observe_load; }
};

// ---- Observe server ---------------------------------------------------------

enum ObserveKind : uint8_t { kObserveLoad = 0, kObserveSave = 1, kObserveMachine = 2 };

// Lives on the poster's stack while it waits.
struct ObserveRequest {
    uint8_t kind = kObserveLoad;
    std::string path;
    const std::function<void()>* body = nullptr;  // kObserveMachine
    bool done = false;
    bool ok = false;
    std::string error;
};

struct ObserveMailbox {
    std::mutex mutex;
    std::condition_variable cond;
    bool shutting_down = false;
    ObserveRequest* pending = nullptr;
};

struct ObserveServer {
    DebugServerState state;
    std::thread thread;
};

// ---- Guest status -----------------------------------------------------------

// Copies of the guest's registers and counters, taken by the thread that
// runs the guest after each step, so other threads read them without a lock.
// Every field is written and read through std::atomic_ref.
struct GuestStatusCopy {
    uint64_t steps = 0;
    uint64_t halt_steps = 0;
    uint64_t cycles = 0;
    uint64_t frames = 0;
    uint64_t irq_entries = 0;
    uint64_t vblank_starts = 0;
    uint32_t last_step_cycles = 0;
    uint32_t pc = 0;
    uint32_t cpsr = 0;
};

}  // namespace ostrel
