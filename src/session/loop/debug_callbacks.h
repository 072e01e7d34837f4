// The session's side of the debug server: the command contexts of TCP mode
// (guest on the worker) and of observe mode (beside a window), and the
// observe server's thread, which reaches the emulation thread through the
// mailbox the host pump serves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/loop/guest_worker.h"
#include "session/loop/observe_mailbox.h"
#include "session/record/loop_state.h"
#include "tools/debug/debug_commands.h"
#include "tools/debug/debug_server.h"

namespace ostrel {

struct Session;

// The observe server on its own thread, with its own copy of the context.
void observe_server_start(Session& s, int port);

// The contexts. The TCP one reaches the machine only while the worker is
// parked; the observe one only through the mailbox.
DebugCommandContext tcp_debug_context(Session& s, GuestWorker& w);
DebugCommandContext observe_debug_context(Session& s);

// Touch commands first, then the game's command hook.
bool session_prehandler(const Session& s, const std::string& line, std::string& reply);

// The error of a machine command while the worker runs.
inline constexpr const char* kNotParkedError = "core not parked (running/wedged) \xE2\x80\x94 pause first";

}  // namespace ostrel
