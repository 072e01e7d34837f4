// The session's side of the debug server: the command contexts of TCP mode
// (guest on the worker) and of observe mode (beside a window), the observe
// server's thread and its one-slot mailbox, which the host pump serves on
// the emulation thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/loop/guest_worker.h"
#include "tools/debug/debug_commands.h"
#include "tools/debug/debug_server.h"

namespace ostrel {

struct Session;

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

// Publishes the request and waits until the emulation thread served it;
// false with "shutting down" or "another request pending" when it could not.
bool observe_mailbox_post(ObserveMailbox& box, ObserveRequest& request, std::string& error);
// On the emulation thread (host pump): serves a pending request, if any.
void observe_mailbox_serve(Session& s);

struct ObserveServer {
    DebugServerState state;
    std::thread thread;
};

// The observe server on its own thread, with its own copy of the context.
void observe_server_start(Session& s, int port);
// Shuts the mailbox, stops and joins the server; nothing when none runs.
void observe_server_stop(Session& s);

// The contexts. The TCP one reaches the machine only while the worker is
// parked; the observe one only through the mailbox.
DebugCommandContext tcp_debug_context(Session& s, GuestWorker& w);
DebugCommandContext observe_debug_context(Session& s);

// Touch commands first, then the game's command hook.
bool session_prehandler(const Session& s, const std::string& line, std::string& reply);

// The error of a machine command while the worker runs.
inline constexpr const char* kNotParkedError = "core not parked (running/wedged) \xE2\x80\x94 pause first";

}  // namespace ostrel
