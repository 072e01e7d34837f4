// The debug server's transport over 127.0.0.1: line framing, the line limit,
// quit and stop, one client at a time, the HTTP guard and the peer check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "debug_test_support.h"

namespace {

using ostrel_test::DebugClient;
using ostrel_test::ServerThread;

// Runs the debug server on its own thread and talks to it through loopback clients, checking both
// the replies on the wire and the lines that reached the dispatcher. The fixture's context is used
// by the server thread and its record is read by the test body, so that record sits behind a
// mutex. Tests that inspect the record first wait for a reply, a close or the server's end, which
// shows how far the server has got. Two tests call the server function on the test thread itself,
// and the last ones call the HTTP and peer checks directly.
constexpr char kPing[] = "{\"ok\":true,\"who\":\"ostrel_native\"}";
constexpr char kUnknown[] = "{\"ok\":false,\"error\":\"unknown command\"}";
constexpr char kBye[] = "{\"ok\":true,\"bye\":true}";

// A context whose pre-handler notes every line the dispatcher is given.
class TransportTest : public ::testing::Test {
protected:
    // The handler captures the fixture, which outlives the server because each test keeps its
    // server as a local variable.
    TransportTest()
    {
        ctx_.prehandler = [this](const std::string& line, std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            // False leaves the line to the built-in commands, so recording it does not change the
            // reply.
            return false;
        };
    }

    // Returns a copy made under the lock, so a test can compare it while the server thread may
    // still append.
    std::vector<std::string> dispatched()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    ostrel::DebugCommandContext ctx_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(TransportTest, LineEndsAndPacketsFrameRequests)
{
    struct Case {
        const char* name;
        // Sent one by one, so the table decides where a request is split.
        std::vector<std::string> packets;
        std::vector<std::string> replies;
        std::vector<std::string> lines;  // as the dispatcher sees them
    };
    // In the last case the CR ends the third packet and the LF is the whole fourth, so the CR can
    // only be dropped once the pieces are joined: what remains is {"cmd":"ping"}.
    const std::vector<Case> cases = {
        {"lf", {"ping\n"}, {kPing}, {"ping"}},
        {"crlf", {"ping\r\n"}, {kPing}, {"ping"}},
        {"cr cr lf keeps one cr", {"ping\r\r\n"}, {kUnknown}, {"ping\r"}},
        {"cr lf alone is an empty line", {"\r\n"}, {kUnknown}, {""}},
        {"empty line", {"\n"}, {kUnknown}, {""}},
        {"two in one packet",
         {"{\"cmd\":\"frame\"}\nping\n"},
         {"{\"ok\":true,\"frame\":0}", kPing},
         {"{\"cmd\":\"frame\"}", "ping"}},
        {"split over packets", {"{\"cmd\":", "\"pi", "ng\"}\r", "\n"}, {kPing}, {"{\"cmd\":\"ping\"}"}},
    };
    // One server takes all the cases in turn, so each case also needs the server to return to
    // accepting after the client before it.
    ServerThread server(&ctx_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The record outlives a case, so it is emptied before the next client can send
            // anything.
            lines_.clear();
        }
        DebugClient client(server.port());
        ASSERT_TRUE(client.connected());
        for (const std::string& packet : c.packets) {
            ASSERT_TRUE(client.send(packet));
            // Waits until the server has taken this packet. Without it TCP could merge the pieces
            // and the split case would test nothing.
            ASSERT_TRUE(ostrel_test::server_read_all(client, server.state()));
        }
        for (const std::string& reply : c.replies) EXPECT_EQ(client.line(), reply);
        // A ping after them proves nothing else was answered in between.
        ASSERT_TRUE(client.send("ping\n"));
        EXPECT_EQ(client.line(), kPing);
        std::vector<std::string> expected = c.lines;
        // The closing ping passes through the pre-handler too, so it belongs in the record.
        expected.push_back("ping");
        EXPECT_EQ(dispatched(), expected);
    }
    EXPECT_TRUE(server.stop());
}

TEST_F(TransportTest, OverlongLineIsRefusedAfterEarlierLines)
{
    ServerThread server(&ctx_);
    const std::string limit(ostrel::kDebugMaxLine, 'a');
    {
        // Exactly the limit stays pending and is served once it ends.
        DebugClient client(server.port());
        ASSERT_TRUE(client.send("ping\n" + limit));
        EXPECT_EQ(client.line(), kPing);
        // The full line must be in the server's hands before its end arrives, or the pending state
        // at the limit would not be tested.
        ASSERT_TRUE(ostrel_test::server_read_all(client, server.state()));
        ASSERT_TRUE(client.send("\n"));
        EXPECT_EQ(client.line(), kUnknown);
        // An assertion that stops the test, because the next line indexes the second entry.
        ASSERT_EQ(dispatched().size(), 2u);
        EXPECT_EQ(dispatched()[1].size(), ostrel::kDebugMaxLine);
    }
    {
        // One byte more: the earlier line is answered, then the refusal and the close.
        DebugClient client(server.port());
        // No line end is sent: the excess byte alone must bring the refusal.
        ASSERT_TRUE(client.send("ping\n" + limit + "b"));
        EXPECT_EQ(client.line(), kPing);
        EXPECT_EQ(client.line(), "{\"ok\":false,\"error\":\"line too long\"}");
        EXPECT_TRUE(client.closed_by_server());
    }
    // Two lines from the first client and one ping from the second; the refused line never reached
    // the dispatcher.
    EXPECT_EQ(dispatched().size(), 3u);
    // The server listens again.
    DebugClient next(server.port());
    ASSERT_TRUE(next.send("ping\n"));
    EXPECT_EQ(next.line(), kPing);
    EXPECT_TRUE(server.stop());
}

TEST_F(TransportTest, QuitEndsTheServerAfterItsReply)
{
    ServerThread server(&ctx_);
    DebugClient client(server.port());
    // Both requests go out in one send, so the ping can already be in the server's buffer when
    // quit runs.
    ASSERT_TRUE(client.send("{\"cmd\":\"quit\"}\nping\n"));
    EXPECT_EQ(client.line(), kBye);
    EXPECT_TRUE(client.closed_by_server());  // the ping after quit is never answered
    // Joins without asking for a stop, so quit alone must have ended the thread.
    EXPECT_TRUE(server.join());
    EXPECT_EQ(dispatched(), std::vector<std::string>{"{\"cmd\":\"quit\"}"});
    EXPECT_EQ(server.state().listen_socket.load(), ostrel::kInvalidSocket);
    EXPECT_EQ(server.state().client_socket.load(), ostrel::kInvalidSocket);
}

TEST_F(TransportTest, DroppedClientReturnsToListening)
{
    ServerThread server(&ctx_);
    {
        DebugClient first(server.port());
        ASSERT_TRUE(first.send("ping\n"));
        EXPECT_EQ(first.line(), kPing);
    }
    DebugClient second(server.port());
    ASSERT_TRUE(second.send("ping\n"));
    EXPECT_EQ(second.line(), kPing);
    // A client hanging up must not count as a quit.
    EXPECT_FALSE(server.finished());
    EXPECT_TRUE(server.stop());
}

TEST_F(TransportTest, SecondClientWaitsForTheFirst)
{
    ServerThread server(&ctx_);
    DebugClient first(server.port());
    ASSERT_TRUE(first.send("ping\n"));
    EXPECT_EQ(first.line(), kPing);
    DebugClient second(server.port());  // accepted by the kernel into the backlog
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(second.send("{\"cmd\":\"frame\"}\n"));
    ASSERT_TRUE(first.send("ping\n"));
    EXPECT_EQ(first.line(), kPing);
    // The two pings of the first client. The frame request was sent before the second ping, so a
    // server reading both clients would have had it to read by now.
    EXPECT_EQ(dispatched().size(), 2u);  // the second client's line is still unread
    ASSERT_TRUE(first.send("{\"cmd\":\"quit\"}\n"));
    EXPECT_EQ(first.line(), kBye);
    // Quit ends the server: the waiting client is never served.
    EXPECT_TRUE(server.join());
    EXPECT_EQ(second.line(), "<closed>");
    // Two pings and the quit.
    EXPECT_EQ(dispatched().size(), 3u);
}

TEST_F(TransportTest, StopWakesTheServer)
{
    {
        // Waiting in accept.
        ServerThread server(&ctx_);
        EXPECT_TRUE(server.stop());
        EXPECT_EQ(server.state().listen_socket.load(), ostrel::kInvalidSocket);
    }
    {
        // Waiting in receive, with a client connected.
        ServerThread server(&ctx_);
        DebugClient client(server.port());
        ASSERT_TRUE(client.send("ping\n"));
        // The reply proves the client was accepted, so the stop below finds the server past its
        // accept.
        EXPECT_EQ(client.line(), kPing);
        EXPECT_TRUE(server.stop());
        EXPECT_TRUE(client.closed_by_server());
        EXPECT_EQ(server.state().client_socket.load(), ostrel::kInvalidSocket);
        server.state().request_stop();  // again, after the end: nothing happens
    }
}

TEST_F(TransportTest, StopBeforeListeningEndsWithoutAccepting)
{
    ostrel::DebugServerState state;
    // The stop is requested before the server function runs. That call is made on this thread, so
    // a server that missed the request would block the test.
    state.request_stop();
    const uint16_t port = ostrel_test::free_loopback_port();
    // An early stop counts as a normal end and returns true, unlike the failed bind in the next
    // test.
    EXPECT_TRUE(ostrel::tcp_debug_server(&state, port, &ctx_));
    EXPECT_EQ(state.listen_socket.load(), ostrel::kInvalidSocket);
    // The socket is closed: nobody listens on the port any more.
    DebugClient client(port);
    EXPECT_FALSE(client.connected());
}

TEST_F(TransportTest, BusyPortFailsToStart)
{
    ostrel::TcpListenError error = ostrel::TcpListenError::kNone;
    // Port 0 lets the system choose a free port, which this socket then holds until after the
    // server has tried to bind it.
    const ostrel::SocketHandle holder = ostrel::tcp_listen_loopback(0, 1, &error);
    ASSERT_NE(holder, ostrel::kInvalidSocket);
    const uint16_t port = ostrel::tcp_local_port(holder);
    ostrel::DebugServerState state;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ostrel::tcp_debug_server(&state, port, &ctx_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tcp_debug_server: bind 127.0.0.1:" + std::to_string(port) + " failed\n");
    EXPECT_EQ(state.listen_socket.load(), ostrel::kInvalidSocket);
    ostrel::tcp_close(holder);
}

TEST_F(TransportTest, BrowserPostIsRefusedAndNothingRuns)
{
    ServerThread server(&ctx_);
    {
        DebugClient browser(server.port());
        // The body is 14 characters of JSON and a line feed, matching the length of 15. Read as
        // plain lines it would be a valid quit, so the connection must end before that line is
        // served.
        ASSERT_TRUE(browser.send(
            "POST /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\n"
            "{\"cmd\":\"quit\"}\n"));
        EXPECT_EQ(browser.line(), "{\"ok\":false,\"error\":\"http requests are refused\"}");
        EXPECT_TRUE(browser.closed_by_server());
    }
    {
        // A header line alone (a request line split off by a proxy, say) is refused too.
        DebugClient browser(server.port());
        ASSERT_TRUE(browser.send("Origin: http://example.com\r\n{\"cmd\":\"quit\"}\n"));
        EXPECT_EQ(browser.line(), "{\"ok\":false,\"error\":\"http requests are refused\"}");
        EXPECT_TRUE(browser.closed_by_server());
    }
    // The guard acts before the pre-handler, so not even the refused lines are recorded.
    EXPECT_TRUE(dispatched().empty());
    EXPECT_FALSE(server.finished());  // the quit in the body did not run
    DebugClient client(server.port());
    ASSERT_TRUE(client.send("ping\n"));
    EXPECT_EQ(client.line(), kPing);
    EXPECT_TRUE(server.stop());
}

TEST(DebugHttpGuard, RecognisesHttpLines)
{
    // The rows fix the edges of the check: "run HTTP/ text" counts although run is no HTTP method,
    // "GET /" does not for want of the version, a leading space or an empty header name does not
    // match, and the colons inside JSON are not taken for a header.
    const struct {
        const char* line;
        bool http;
    } cases[] = {
        {"GET / HTTP/1.1", true},
        {"POST /x?cmd=%22quit%22 HTTP/1.0", true},
        {"OPTIONS * HTTP/1.1", true},
        {"Host: 127.0.0.1:4000", true},
        {"Content-Type: text/plain", true},
        {"X-Custom-Header:value", true},
        {"ping", false},
        {"", false},
        {"{\"cmd\":\"ping\"}", false},
        {"{\"cmd\":\"read_iwram\",\"addr\":16,\"len\":4}", false},
        {"GET /", false},
        {"GET  HTTP/1.1 leading space in target is still a request line", true},
        {" GET / HTTP/1.1", false},
        {"run HTTP/ text", true},
        {"quit", false},
        {":ping", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrel::debug_line_is_http(c.line), c.http) << c.line;
}

// Zeroes the port and padding; inet_pton stores the address in network byte order.
sockaddr_in v4(const char* text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char* text)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

TEST(DebugPeerCheck, OnlyLoopbackPeersPass)
{
    const struct {
        const char* address;
        bool loopback;
    } v4_cases[] = {
        {"127.0.0.1", true}, {"127.255.1.2", true}, {"10.0.0.1", false},
        {"0.0.0.0", false},  {"128.0.0.1", false},  {"192.168.1.127", false},
    };
    for (const auto& c : v4_cases) {
        const sockaddr_in a = v4(c.address);
        EXPECT_EQ(ostrel::tcp_address_is_loopback(reinterpret_cast<const sockaddr*>(&a), sizeof a), c.loopback)
            << c.address;
        // A truncated address never passes.
        EXPECT_FALSE(ostrel::tcp_address_is_loopback(reinterpret_cast<const sockaddr*>(&a), sizeof a - 1));
    }
    const struct {
        const char* address;
        bool loopback;
    } v6_cases[] = {
        {"::1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", false}, {"::2", false},
        {"::", false}, {"fe80::1", false},         {"::127.0.0.1", false},     {"2001:db8::1", false},
    };
    for (const auto& c : v6_cases) {
        const sockaddr_in6 a = v6(c.address);
        EXPECT_EQ(ostrel::tcp_address_is_loopback(reinterpret_cast<const sockaddr*>(&a), sizeof a), c.loopback)
            << c.address;
    }
    // A different address family must fail even though the structure is large enough.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_FALSE(ostrel::tcp_address_is_loopback(reinterpret_cast<const sockaddr*>(&local), sizeof local));
    EXPECT_FALSE(ostrel::tcp_address_is_loopback(nullptr, 0));
}

TEST(DebugPeerCheck, AcceptReportsTheLoopbackClient)
{
    const ostrel::SocketHandle listener = ostrel::tcp_listen_loopback(0, 1, nullptr);
    ASSERT_NE(listener, ostrel::kInvalidSocket);
    // Connecting before the accept does not block this single thread, because the kernel completes
    // the connection into the listener's backlog.
    const ostrel::SocketHandle client = ostrel::tcp_connect_loopback(ostrel::tcp_local_port(listener));
    ASSERT_NE(client, ostrel::kInvalidSocket);
    // Starts as false, so a true below must have been written by the accept.
    bool loopback = false;
    const ostrel::SocketHandle served = ostrel::tcp_accept(listener, &loopback);
    EXPECT_NE(served, ostrel::kInvalidSocket);
    EXPECT_TRUE(loopback);
    ostrel::tcp_close(served);
    ostrel::tcp_close(client);
    ostrel::tcp_close(listener);
}

}  // namespace
