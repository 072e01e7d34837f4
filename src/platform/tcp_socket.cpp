/*
 * Opens blocking IPv4 connections on the loopback interface and moves bytes over them. A server
 * goes through tcp_listen_loopback and tcp_accept, a client through tcp_connect_loopback; both
 * then use tcp_receive and tcp_send_all. Handles are plain descriptors owned by the caller, who
 * ends each with tcp_close. tcp_shutdown keeps the descriptor open, so a thread blocked on it can
 * be woken before the number is released for reuse.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

namespace {

sockaddr_in loopback_address(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

SocketHandle tcp_listen_loopback(uint16_t port, int backlog, TcpListenError* error)
{
    // Closes the socket if one was opened, then reports which step failed; error may be null.
    auto fail = [&](TcpListenError why, SocketHandle open) {
        if (open != kInvalidSocket) ::close(open);
        if (error != nullptr) *error = why;
        return kInvalidSocket;
    };
    const SocketHandle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(TcpListenError::kSocket, kInvalidSocket);
    // Lets bind take a port whose old connections still linger in TIME_WAIT. The result is ignored
    // because the bind may succeed without the option.
    const int one = 1;
    (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback_address(port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(TcpListenError::kBind, s);
    if (::listen(s, backlog) != 0) return fail(TcpListenError::kListen, s);
    if (error != nullptr) *error = TcpListenError::kNone;
    return s;
}

// Needed after listening on port 0, where the system picks the port.
uint16_t tcp_local_port(SocketHandle socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

SocketHandle tcp_accept(SocketHandle listener, bool* loopback)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const SocketHandle s = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (s < 0) return kInvalidSocket;
    // Peers from elsewhere are not refused here; the caller decides by *loopback, which is left
    // unset when accepting fails.
    if (loopback != nullptr) *loopback = tcp_address_is_loopback(reinterpret_cast<const sockaddr*>(&address), length);
    return s;
}

bool tcp_address_is_loopback(const sockaddr* address, socklen_t length)
{
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        // Copied out rather than cast, so the caller's buffer needs no particular alignment.
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        const uint8_t* b = v6.sin6_addr.s6_addr;
        static const uint8_t kZero[10] = {};
        // Both accepted IPv6 forms begin with ten zero bytes.
        if (std::memcmp(b, kZero, 10) != 0) return false;
        if (b[10] == 0 && b[11] == 0) {
            static const uint8_t kLoopback[6] = {0, 0, 0, 0, 0, 1};
            return std::memcmp(b + 10, kLoopback, 6) == 0;  // ::1
        }
        return b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;  // IPv4-mapped
    }
    return false;
}

// Pass a size above 0: a receive of 0 bytes returns 0 as well, which reads as a closed peer.
long tcp_receive(SocketHandle socket, void* buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

bool tcp_send_all(SocketHandle socket, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    // send may take only part: if 600 of 1000 bytes go out, the next round sends the other 400.
    // After a failure the peer may already hold a part of the data.
    while (size > 0) {
        const ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void tcp_shutdown(SocketHandle socket)
{
    if (socket != kInvalidSocket) (void)::shutdown(socket, SHUT_RDWR);
}

void tcp_close(SocketHandle socket)
{
    if (socket != kInvalidSocket) ::close(socket);
}

SocketHandle tcp_connect_loopback(uint16_t port)
{
    const SocketHandle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kInvalidSocket;
    const sockaddr_in address = loopback_address(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return kInvalidSocket;
    }
    return s;
}

}  // namespace ostrel
