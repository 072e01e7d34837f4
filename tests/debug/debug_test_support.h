// A loopback client for the debug server and a server run on its own thread.
#pragma once

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp_socket.h"
#include "tools/debug/debug_commands.h"
#include "tools/debug/debug_server.h"

namespace ostrel_test {

// A port nobody listens on right now: bound to 0, read back, released.
inline uint16_t free_loopback_port()
{
    const ostrel::SocketHandle s = ostrel::tcp_listen_loopback(0, 1, nullptr);
    const uint16_t port = ostrel::tcp_local_port(s);
    ostrel::tcp_close(s);
    return port;
}

class DebugClient {
public:
    explicit DebugClient(uint16_t port) : DebugClient(port, std::chrono::milliseconds(0)) {}
    // Tries again until the server listens or `connect_wait` has passed: for
    // a server that another process is starting.
    DebugClient(uint16_t port, std::chrono::milliseconds connect_wait) : socket_(connect_within(port, connect_wait))
    {
        // A reply that never comes fails the test instead of hanging it.
        timeval limit{kReplyLimitSeconds, 0};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~DebugClient() { ostrel::tcp_close(socket_); }
    DebugClient(const DebugClient&) = delete;
    DebugClient& operator=(const DebugClient&) = delete;

    bool connected() const { return socket_ != ostrel::kInvalidSocket; }
    ostrel::SocketHandle handle() const { return socket_; }
    bool send(const std::string& bytes) { return ostrel::tcp_send_all(socket_, bytes.data(), bytes.size()); }

    // One request line out, its reply line back (see line()).
    std::string ask(const std::string& request) { return send(request + "\n") ? line() : "<closed>"; }

    // The next reply line without its "\n"; "<closed>" when the server
    // closed the connection first, "<timed out>" when no reply came within
    // kReplyLimitSeconds.
    std::string line()
    {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            char chunk[65536];
            const long n = ostrel::tcp_receive(socket_, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "<timed out>";
            if (n <= 0) return "<closed>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // True when the server closes the connection with nothing more to say.
    bool closed_by_server()
    {
        if (!buffer_.empty()) return false;
        char c = 0;
        return ostrel::tcp_receive(socket_, &c, 1) == 0;
    }

    static constexpr long kReplyLimitSeconds = 30;

private:
    static ostrel::SocketHandle connect_within(uint16_t port, std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const ostrel::SocketHandle s = ostrel::tcp_connect_loopback(port);
            if (s != ostrel::kInvalidSocket || std::chrono::steady_clock::now() >= deadline) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ostrel::SocketHandle socket_;
    std::string buffer_;
};

// Waits until the server has received everything `client` sent: nothing left
// in the client's send queue nor in the served socket's receive queue. What
// is sent next then arrives in a receive of its own.
inline bool server_read_all(const DebugClient& client, const ostrel::DebugServerState& state)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int unsent = 0;
        int unread = 0;
        const ostrel::SocketHandle served = state.client_socket.load();
        if (served != ostrel::kInvalidSocket && ioctl(client.handle(), SIOCOUTQ, &unsent) == 0 &&
            ioctl(served, FIONREAD, &unread) == 0 && unsent == 0 && unread == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// tcp_debug_server on a thread of its own, listening once the constructor returns.
class ServerThread {
public:
    explicit ServerThread(ostrel::DebugCommandContext* ctx) : port_(free_loopback_port())
    {
        thread_ = std::thread([this, ctx] {
            result_ = ostrel::tcp_debug_server(&state_, port_, ctx);
            done_.store(true);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (state_.listen_socket.load() == ostrel::kInvalidSocket && !finished() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServerThread() { stop(); }

    uint16_t port() const { return port_; }
    ostrel::DebugServerState& state() { return state_; }
    bool finished() const { return done_.load(); }

    // Waits for the server to return (after quit, say) and gives its result.
    bool join()
    {
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    bool stop()
    {
        state_.request_stop();
        return join();
    }

private:
    ostrel::DebugServerState state_;
    uint16_t port_;
    std::atomic<bool> done_{false};
    bool result_ = false;
    std::thread thread_;
};

}  // namespace ostrel_test
