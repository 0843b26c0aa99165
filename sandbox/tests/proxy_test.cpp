// The upstream proxies relaying real loopback connections.
#include "support.h"

#include "core/crypto.h"
#include "core/upstream_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nuvora::sandbox::test {
namespace {

using namespace std::chrono_literals;

// A loopback TCP server that echoes one connection at a time, prefixed with "echo:".
class EchoServer {
public:
    // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
    // back. All this happens before the thread starts, so port is fixed by the time a test uses
    // it.
    EchoServer() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(_fd, 8);
        socklen_t size = sizeof(address);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        _thread = std::thread([this] {
            for (;;) {
                // Fails once the destructor has shut the listening socket down, which is how the
                // thread ends.
                const int client = ::accept(_fd, nullptr, nullptr);
                if (client < 0) {
                    return;
                }
                char buffer[256];
                // A single read serves the whole connection, so a test message has to be short and
                // sent in one piece. The close after the reply is what lets readAll finish on the
                // other side.
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    const std::string reply = "echo:" + std::string(buffer, static_cast<std::size_t>(n));
                    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                ::close(client);
            }
        });
    }
    // The order matters: shutdown wakes the thread blocked in accept, which close alone need not
    // do, and join then waits for it. Destroying a thread that was not joined would end the test
    // program.
    ~EchoServer() {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
    }
    uint16_t port = 0;

private:
    int _fd = -1;
    std::thread _thread;
};

// Returns a connected socket that the caller closes, or -1. The 5 second receive limit turns a
// silent peer into a failed read, so a broken relay fails a check instead of hanging.
int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads at most the wanted number of bytes, and fewer only when the peer closes, fails or stays
// silent past the socket's limit. Callers compare the length or the whole text to notice a short
// read.
std::string readSome(int fd, std::size_t want) {
    std::string out;
    char buffer[512];
    while (out.size() < want) {
        // Never asks for more than is still missing, so data that follows a handshake reply stays
        // in the socket for the next read.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), want - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Collects everything up to the close. An error or the receive limit ends the loop in the same
// way, and what came before is still returned.
std::string readAll(int fd) {
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// SOCKS5 handshake with username and password to 127.0.0.1 or an IPv4 address; returns the reply code.
int socksConnect(int fd, const std::string& user, const std::string& password, const char* ip,
                 uint16_t port) {
    // Version 5, one method offered, method 2: username and password. The proxy has to answer with
    // that same method, or the function gives up with -1.
    const unsigned char greeting[] = {5, 1, 2};
    ::send(fd, greeting, sizeof(greeting), 0);
    if (readSome(fd, 2) != std::string("\x05\x02", 2)) {
        return -1;
    }
    // The login message has its own version, 1, followed by name and password, each behind a
    // length of one byte. Neither may therefore exceed 255 bytes.
    std::string auth = "\x01";
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    ::send(fd, auth.data(), auth.size(), 0);
    const std::string status = readSome(fd, 2);
    if (status.size() != 2 || status[1] != 0) {
        // Login failures are moved above 255 so that they can't be mistaken for a connect reply
        // code. A status of 1 becomes 0x101, and a connection closed without a status becomes
        // 0x1ff.
        return 0x100 + (status.size() == 2 ? status[1] : 0xff);
    }
    // Version 5, command 1 for connect, a reserved zero, address type 1 for IPv4, then four
    // address bytes that inet_pton fills in from offset 4. The port goes high byte first: 8080
    // becomes 0x1f, 0x90.
    unsigned char request[10] = {5,
                                 1,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
    ::inet_pton(AF_INET, ip, request + 4);
    ::send(fd, request, sizeof(request), 0);
    // A reply with an IPv4 address is exactly 10 bytes long, and its second byte is the code, 0
    // for success. Reading no further leaves the relayed data untouched.
    const std::string reply = readSome(fd, 10);
    return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
}

// The tests send these same credentials, so change both together. The tests ask the started proxy
// for its port.
UpstreamProxy::Options options(UpstreamProxy::Kind kind) {
    return UpstreamProxy::Options{kind, 0, "user", "secret-pass", false};
}

TEST(UpstreamProxy, Socks5RelaysALoopbackConnectionOnlyWithItsCredentials) {
    Watchdog watchdog(30s);
    EchoServer echo;
    UpstreamProxy proxy(options(UpstreamProxy::Kind::Socks5));
    std::string error;
    ASSERT_TRUE(proxy.start(error)) << error;

    const int fd = connectLoopback(proxy.port());
    ASSERT_EQ(socksConnect(fd, "user", "secret-pass", "127.0.0.1", echo.port), 0);
    ::send(fd, "ping", 4, 0);
    // The echo server closes after its reply, and the proxy has to pass that close on, or this
    // read would wait for the receive limit.
    EXPECT_EQ(readAll(fd), "echo:ping");
    ::close(fd);

    struct Case {
        const char* name;
        const char* password;
        const char* ip;
        int reply;
    };
    // The wrong password differs only in the case of its last letter, so the comparison must cover
    // the whole text exactly. The second case logs in correctly and is refused at the connect
    // step, with SOCKS5 code 2, not allowed by the rules.
    const Case refused[] = {
        {"wrong password", "secret-pasS", "127.0.0.1", 0x101},
        {"not loopback (never dialled)", "secret-pass", "192.0.2.1", 2},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const int other = connectLoopback(proxy.port());
        EXPECT_EQ(socksConnect(other, "user", c.password, c.ip, echo.port), c.reply);
        ::close(other);
    }
    // Each of the three connections raised one counter: one served, one failed login, one refused
    // target. Only the served target is listed.
    const auto stats = proxy.stats();
    EXPECT_EQ(stats.tunnels, 1);
    EXPECT_EQ(stats.authFailures, 1);
    EXPECT_EQ(stats.refused, 1);
    ASSERT_EQ(stats.destinations.size(), 1u);
    EXPECT_EQ(stats.destinations[0], "127.0.0.1:" + std::to_string(echo.port));
}

TEST(UpstreamProxy, HttpProxyTunnelsConnectAndForwardsAbsoluteRequests) {
    Watchdog watchdog(30s);
    EchoServer echo;
    UpstreamProxy proxy(options(UpstreamProxy::Kind::Http));
    std::string error;
    ASSERT_TRUE(proxy.start(error)) << error;
    const std::string credentials = "Proxy-Authorization: Basic " + base64Encode("user:secret-pass") + "\r\n";

    const int fd = connectLoopback(proxy.port());
    const std::string connect =
        "CONNECT 127.0.0.1:" + std::to_string(echo.port) + " HTTP/1.1\r\n" + credentials + "\r\n";
    ::send(fd, connect.data(), connect.size(), 0);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Reads exactly the length of the header, so that the echoed bytes after it are left for
    // readAll.
    EXPECT_EQ(readSome(fd, established.size()), established);
    ::send(fd, "hello", 5, 0);
    EXPECT_EQ(readAll(fd), "echo:hello");
    ::close(fd);

    const int bare = connectLoopback(proxy.port());
    const std::string unauthorised = "CONNECT 127.0.0.1:" + std::to_string(echo.port) + " HTTP/1.1\r\n\r\n";
    ::send(bare, unauthorised.data(), unauthorised.size(), 0);
    // A search from the end that may only match at position 0 is a test for the beginning of the
    // text. The read returns when the proxy closes the refused connection.
    EXPECT_EQ(readAll(bare).rfind("HTTP/1.1 407", 0), 0u);
    ::close(bare);

    // A plain request in absolute form reaches a real HTTP server with its path.
    httplib::Server origin;
    origin.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
        // The origin reveals whether the proxy's own credentials reached it. The body expected
        // below has no " +auth", so the proxy must remove that header before it forwards the
        // request.
        response.set_content("origin saw " + request.path +
                                 (request.has_header("Proxy-Authorization") ? " +auth" : ""),
                             "text/plain");
    });
    // Binding before the thread starts makes the port number available to the client below.
    const int originPort = origin.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { origin.listen_after_bind(); });
    httplib::Client client("127.0.0.1", originPort);
    client.set_proxy("127.0.0.1", proxy.port());
    client.set_proxy_basic_auth("user", "secret-pass");
    client.set_read_timeout(5, 0);
    auto result = client.Get("/hello");
    // Stop and join come before the assertion because a failed ASSERT returns from the test, and
    // leaving with a running thread would end the whole program.
    origin.stop();
    serving.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "origin saw /hello");
    // The CONNECT and the forwarded plain request both count as tunnels. The one failure is the
    // CONNECT without credentials.
    EXPECT_EQ(proxy.stats().tunnels, 2);
    EXPECT_EQ(proxy.stats().authFailures, 1);
}

TEST(UpstreamProxy, StopEndsOpenRelays) {
    Watchdog watchdog(30s);
    // A destination that accepts and then says nothing keeps the relay open until stop.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(silent, 4);
    // Nothing here calls accept. The system completes the connection from the listen queue, which
    // is enough for the proxy's connect to succeed.
    socklen_t size = sizeof(address);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);

    auto proxy = std::make_unique<UpstreamProxy>(options(UpstreamProxy::Kind::Socks5));
    std::string error;
    ASSERT_TRUE(proxy->start(error)) << error;
    const int fd = connectLoopback(proxy->port());
    ASSERT_EQ(socksConnect(fd, "user", "secret-pass", "127.0.0.1", ntohs(address.sin_port)), 0);
    const auto started = std::chrono::steady_clock::now();
    proxy->stop();
    // Neither end closes by itself, so stop has to break the relay. The bound is shorter than the
    // 5 second receive limit of the client socket.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(readAll(fd), ""); // closed by the proxy
    ::close(fd);
    ::close(silent);
}

// The value of "key: value" in a node profile, quotes removed.
std::string profileValue(const std::string& profile, const std::string& key) {
    // Takes the first place where the key and ": " occur, even inside a longer key, so it suits
    // only keys whose first match is the wanted one.
    const auto at = profile.find(key + ": ");
    if (at == std::string::npos) {
        return {};
    }
    // For "type: socks5" at position 0, the value starts at 0 + 4 + 2 = 6 and the line ends at 12,
    // which leaves 6 characters. On a last line without a line break the length becomes huge and
    // substr cuts it at the end of the text.
    std::string value = profile.substr(at + key.size() + 2, profile.find('\n', at) - at - key.size() - 2);
    if (value.size() >= 2 && value.front() == '"') {
        // Drops the first and last character and does not undo escapes inside the quotes.
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

TEST(UpstreamProxy, ANodeProfileLeadsThroughTheSandboxProxy) {
    Watchdog watchdog(30s);
    EchoServer echo;
    RunningSandbox run;
    const std::string token = run.deviceToken();
    const std::string profile = run.data(run.call("GET", "v1/nodes/1/clash", {}, token))["content"];
    ASSERT_EQ(profileValue(profile, "type"), "socks5") << profile;
    ASSERT_EQ(profileValue(profile, "server"), "127.0.0.1");
    // Address and login come from the profile alone, so the test fails if the profile and the
    // running proxy disagree.
    const int fd = connectLoopback(static_cast<uint16_t>(std::stoi(profileValue(profile, "port"))));
    ASSERT_EQ(socksConnect(fd, profileValue(profile, "username"), profileValue(profile, "password"),
                           "127.0.0.1", echo.port),
              0);
    ::send(fd, "through", 7, 0);
    EXPECT_EQ(readAll(fd), "echo:through");
    ::close(fd);
    // The control interface reports the crossing.
    auto control = run.control();
    const auto proxies = nlohmann::ordered_json::parse(control.Get("/control/proxies")->body);
    // The sandbox belongs to this test alone, so its single connection is the whole count.
    EXPECT_EQ(proxies["socks5"]["tunnels"], 1);
    EXPECT_EQ(proxies["socks5"]["destinations"][0], "127.0.0.1:" + std::to_string(echo.port));
}

} // namespace
} // namespace nuvora::sandbox::test
