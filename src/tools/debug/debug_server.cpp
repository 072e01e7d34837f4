/*
 * Runs a loopback TCP server that answers text lines for one client at a time, on the calling
 * thread. tcp_debug_server accepts a connection and hands it to serve_client, which cuts the byte
 * stream into lines and passes each to the command handler unless it looks like HTTP. A dropped
 * client leads back to accept, while a quit ends the server. The two socket slots in
 * DebugServerState change only under its mutex, which request_stop also holds, so a stop finds
 * either a live handle or an emptied slot.
 */
#include "tools/debug/debug_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/standard_output.h"
#include "tools/debug/debug_commands.h"

namespace ostrel {

namespace {

constexpr size_t kReceiveChunk = 4096;
constexpr char kLineTooLong[] = "{\"ok\":false,\"error\":\"line too long\"}\n";
constexpr char kHttpRefused[] = "{\"ok\":false,\"error\":\"http requests are refused\"}\n";

// RFC 7230 token characters (methods and header names).
bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating NUL of its string, so a zero byte has to be ruled out
    // first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Takes a socket handle out of its slot; the caller then owns it.
SocketHandle take(DebugServerState& state, std::atomic<SocketHandle>& slot)
{
    std::lock_guard<std::mutex> lock(state.handles);
    // Once the slot is empty, a later request_stop can't reach the handle, and the caller may
    // close it.
    return slot.exchange(kInvalidSocket);
}

enum class ConnectionEnd { kDropped, kQuit };

// Serves one client until it closes, fails, overflows or sends "quit".
ConnectionEnd serve_client(SocketHandle client, DebugCommandContext* ctx)
{
    std::string pending;
    std::string reply;
    size_t scanned = 0;  // bytes of `pending` known to hold no line end
    char chunk[kReceiveChunk];
    for (;;) {
        const long got = tcp_receive(client, chunk, sizeof chunk);
        if (got <= 0) return ConnectionEnd::kDropped;
        pending.append(chunk, static_cast<size_t>(got));

        size_t consumed = 0;
        bool stop_connection = false;
        bool quit_seen = false;
        for (;;) {
            // Resumes after the bytes already searched: with "ab" pending, scanned is 2, so when
            // "c\n" arrives the search starts at index 2 and finds the end at 3.
            const size_t end = pending.find('\n', std::max(consumed, scanned));
            if (end == std::string::npos) break;
            size_t length = end - consumed;
            // The length test keeps an empty line from looking at a byte before its own start.
            if (length > 0 && pending[end - 1] == '\r') --length;
            // Points into pending, which therefore stays unmodified until the erase after this
            // loop.
            const std::string_view line(pending.data() + consumed, length);
            if (debug_line_is_http(line)) {
                (void)tcp_send_all(client, kHttpRefused, sizeof kHttpRefused - 1);
                return ConnectionEnd::kDropped;
            }
            bool quit = false;
            if (ctx != nullptr) {
                debug_server_handle_line(*ctx, line.data(), line.size(), reply, quit);
            } else {
                reply = "{\"ok\":false,\"error\":\"unknown command\"}";
            }
            reply += '\n';
            if (!tcp_send_all(client, reply.data(), reply.size())) {
                stop_connection = true;
                break;
            }
            // Looked at only after the reply went out, so the client gets its answer to "quit".
            if (quit) {
                stop_connection = true;
                quit_seen = true;
                break;
            }
            consumed = end + 1;
        }
        if (stop_connection) return quit_seen ? ConnectionEnd::kQuit : ConnectionEnd::kDropped;
        pending.erase(0, consumed);
        scanned = pending.size();
        // Complete lines are gone by now, so the limit applies to the unfinished rest alone.
        if (pending.size() > kDebugMaxLine) {
            (void)tcp_send_all(client, kLineTooLong, sizeof kLineTooLong - 1);
            return ConnectionEnd::kDropped;
        }
    }
}

}  // namespace

void DebugServerState::request_stop()
{
    std::lock_guard<std::mutex> lock(handles);
    // Set before the shutdowns, so the serving thread finds it when its blocked call returns.
    stop.store(true);
    tcp_shutdown(client_socket.load());
    tcp_shutdown(listen_socket.load());
}

bool debug_line_is_http(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && is_token_char(line[i])) ++i;
    // JSON starts with '{', which is no token character, so i stays 0; a bare word such as "quit"
    // runs to the end. Neither counts as HTTP.
    if (i == 0 || i == line.size()) return false;
    if (line[i] == ':') return true;  // a header line
    return line[i] == ' ' && line.find(" HTTP/", i) != std::string_view::npos;
}

bool tcp_debug_server(DebugServerState* state, uint16_t port, DebugCommandContext* ctx)
{
    if (state == nullptr) return false;
    TcpListenError error = TcpListenError::kNone;
    const SocketHandle listener = tcp_listen_loopback(port, 1, &error);
    if (listener == kInvalidSocket) {
        switch (error) {
        case TcpListenError::kBind: std::fprintf(stderr, "tcp_debug_server: bind 127.0.0.1:%d failed\n", port); break;
        case TcpListenError::kListen: std::fprintf(stderr, "tcp_debug_server: listen failed\n"); break;
        default: std::fprintf(stderr, "tcp_debug_server: socket() failed\n"); break;
        }
        return false;
    }
    // With port 0 the system picks the port, so the bound one is looked up for the message.
    std::printf("native: tcp_debug_server listening on 127.0.0.1:%d\n", port != 0 ? port : tcp_local_port(listener));
    flush_stdout();
    {
        std::lock_guard<std::mutex> lock(state->handles);
        state->listen_socket.store(listener);
    }

    bool quit = false;
    while (!quit && !state->stop.load()) {
        bool loopback = false;
        const SocketHandle client = tcp_accept(listener, &loopback);
        if (client == kInvalidSocket) continue;  // the loop test sees a stop
        if (!loopback) {
            std::fprintf(stderr, "tcp_debug_server: refused a connection from outside the loopback interface\n");
            tcp_close(client);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(state->handles);
            // A stop that came between accept and this lock found no client to shut down; without
            // this second test serve_client could block in receive.
            if (state->stop.load()) {
                tcp_close(client);
                break;
            }
            state->client_socket.store(client);
        }
        quit = serve_client(client, ctx) == ConnectionEnd::kQuit;
        tcp_close(take(*state, state->client_socket));
    }
    tcp_close(take(*state, state->listen_socket));
    return true;
}

}  // namespace ostrel
