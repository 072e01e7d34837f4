// Loopback TCP sockets for the debug server and its clients: a thin layer
// over the POSIX socket calls. Every call is blocking.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace ostrel {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

enum class TcpListenError { kNone, kSocket, kBind, kListen };

// An IPv4 stream socket with SO_REUSEADDR, bound to 127.0.0.1:port and
// listening; kInvalidSocket with *error set (and nothing left open) on failure.
SocketHandle tcp_listen_loopback(uint16_t port, int backlog, TcpListenError* error);
// The port a socket is bound to (0 when unknown).
uint16_t tcp_local_port(SocketHandle socket);
// Waits for one connection. *loopback tells whether the peer's address is a
// loopback address. kInvalidSocket when accepting failed.
SocketHandle tcp_accept(SocketHandle listener, bool* loopback);
// Whether a socket address (as accept or getpeername fill it) is a loopback
// address: 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool tcp_address_is_loopback(const sockaddr* address, socklen_t length);
// Bytes received (at most size), 0 when the peer closed, -1 on an error.
long tcp_receive(SocketHandle socket, void* buffer, size_t size);
// Sends all bytes; false when the connection failed. Never raises SIGPIPE.
bool tcp_send_all(SocketHandle socket, const void* data, size_t size);
// Shuts both directions down: blocked accept and receive calls return.
void tcp_shutdown(SocketHandle socket);
void tcp_close(SocketHandle socket);
// Client side: a connection to 127.0.0.1:port, or kInvalidSocket.
SocketHandle tcp_connect_loopback(uint16_t port);

}  // namespace ostrel
