/*
 * Passes one request at a time from a posting thread to the thread that runs the session. The
 * poster leaves a pointer to its own request in the box and sleeps on the condition variable; the
 * serving side carries the request out under the same mutex, marks it done, empties the slot and
 * wakes the poster. The box's shutdown flag also ends the wait.
 */
#include "session/loop/observe_mailbox.h"

#include <cstdio>

#include "hardware/machine.h"
#include "platform/printable_text.h"
#include "platform/standard_output.h"
#include "session/files/state_files.h"
#include "session/loop/guest_status.h"
#include "session/record/session.h"

namespace ostrel {

namespace {

void serve_request(Session& s, ObserveRequest& r)
{
    if (r.kind == kObserveMachine) {
        if (r.body != nullptr) (*r.body)();
        r.ok = true;
        return;
    }
    if (r.kind == kObserveSave) {
        r.ok = snapshot_save_file(r.path.c_str(), session_snapshot_context(s), &r.error, ReplaceTarget::kRegularOnly);
    } else {
        r.ok = session_load_state_file(s, r.path, &r.error);
        if (r.ok) {
            // One below the current frame, so the loop sees the loaded frame as new even if its
            // number equals the last one presented.
            s.counters.last_presented_frame = s.ppu().frame_counter - 1;
            if (s.pacer.has_value()) s.pacer->reset();
        }
    }
    std::printf("observer_savestate_%s path=\"%s\" ok=%d\n", r.kind == kObserveSave ? "saved" : "loaded",
                printable_text(r.path).c_str(), r.ok ? 1 : 0);
    flush_stdout();
}

}  // namespace

bool observe_mailbox_post(ObserveMailbox& box, ObserveRequest& request, std::string& error)
{
    std::unique_lock<std::mutex> lock(box.mutex);
    if (box.shutting_down) {
        error = "shutting down";
        return false;
    }
    if (box.pending != nullptr) {
        error = "another request pending";
        return false;
    }
    request.done = false;
    box.pending = &request;
    box.cond.wait(lock, [&] { return request.done || box.shutting_down; });
    if (!request.done) {
        // The request belongs to the caller, so its pointer must leave the slot before this
        // returns.
        if (box.pending == &request) box.pending = nullptr;
        error = "shutting down";
        return false;
    }
    error = request.error;
    return request.ok;
}

void observe_mailbox_serve(Session& s)
{
    guest_status_publish(s.status_copy, s);
    if (!s.observe) return;
    ObserveMailbox& box = s.mailbox;
    const std::lock_guard<std::mutex> lock(box.mutex);
    ObserveRequest* r = box.pending;
    if (r == nullptr || r->done) return;
    // A load inside the present hook would hand the interrupted translated
    // function the loaded registers: it waits for the main loop, as slot
    // loads do.
    if (r->kind == kObserveLoad && s.pump.in_present_hook) {
        // The request stays in the slot, so its poster keeps waiting until a later pass serves it.
        s.pump.deferred_observe_load = true;
        return;
    }
    serve_request(s, *r);
    r->done = true;
    box.pending = nullptr;
    box.cond.notify_all();
}

}  // namespace ostrel
