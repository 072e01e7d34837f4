// The debug server's transport: a loopback TCP listener serving one client at
// a time, one request line in and one reply line out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/tcp_socket.h"

namespace ostrel {

struct DebugCommandContext;

inline constexpr size_t kDebugMaxLine = 0x40000;  // bytes pending without a line end

// Shared between the thread that serves and any thread that stops it. Only
// the serving thread closes the sockets; request_stop shuts them down so the
// blocked accept or receive returns.
struct DebugServerState {
    std::atomic<bool> stop{false};
    std::atomic<SocketHandle> listen_socket{kInvalidSocket};
    std::atomic<SocketHandle> client_socket{kInvalidSocket};

    DebugServerState() = default;
    DebugServerState(const DebugServerState&) = delete;
    DebugServerState& operator=(const DebugServerState&) = delete;

    // From any thread, any number of times.
    void request_stop();

    // Orders request_stop's shutdowns against the serving thread's handle
    // changes, so a handle is never shut down after it was closed.
    std::mutex handles;
};

// Runs the server on the calling thread until a client sends "quit" or
// request_stop is called: true after a normal end, false when it could not
// start (the reason on standard error).
bool tcp_debug_server(DebugServerState* state, uint16_t port, DebugCommandContext* ctx);

// Whether a request line looks like HTTP (a request line "METHOD ... HTTP/"
// or a "Name:" header line); such a line ends the connection unserved.
bool debug_line_is_http(std::string_view line);

}  // namespace ostrel
