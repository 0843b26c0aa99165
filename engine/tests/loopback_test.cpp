/*
 * Checks which loopback targets a client can reach through the engine's mixed port. Small builders
 * turn a target into the raw bytes of a SOCKS5, SOCKS4, SOCKS4a, CONNECT or plain GET handshake;
 * these go to a running engine process, and the start of the answer is compared with that
 * protocol's refusal or success. Real listeners stand behind the targets, so their hit, tunnel and
 * accept results show whether the engine dialled at all, not just what it answered. The second
 * test needs its network namespace in place before it creates a socket or process.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace nuvora::engine;
using namespace nuvora::engine::test;

namespace {

// High byte first, as both SOCKS versions expect: port 8080 is 0x1F90 and becomes the bytes 1F 90.
std::string portBytes(int port) {
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// Sends the greeting (version 5, one method, no authentication) and the CONNECT request in one
// piece, without waiting for the method reply. Both answers therefore arrive in one stream. The
// explicit length 6 keeps the zero bytes, which would otherwise end the literal early.
std::string socks5Address(char type, const std::string& address, int port) {
    return std::string("\x05\x01\x00\x05\x01\x00", 6) + type + address + portBytes(port);
}

std::string socks5Ip(const std::string& ip, int port) {
    unsigned char a[16];
    if (::inet_pton(AF_INET, ip.c_str(), a) == 1) {
        return socks5Address('\x01', std::string(reinterpret_cast<char*>(a), 4), port);
    }
    ::inet_pton(AF_INET6, ip.c_str(), a);
    return socks5Address('\x04', std::string(reinterpret_cast<char*>(a), 16), port);
}

// The name is preceded by its length in one byte ("localhost" gives 9), so it must not exceed 255
// characters.
std::string socks5Name(const std::string& name, int port) {
    return socks5Address('\x03', static_cast<char>(name.size()) + name, port);
}

// SOCKS4 puts the port before the address and ends with a user id. The length 2 keeps the zero
// byte that terminates "u".
std::string socks4(const std::string& ip, int port) {
    unsigned char a[4];
    ::inet_pton(AF_INET, ip.c_str(), a);
    return std::string("\x04\x01", 2) + portBytes(port) + std::string(reinterpret_cast<char*>(a), 4) +
           std::string("u\0", 2);
}

std::string socks4a(const std::string& name, int port) {
    return std::string("\x04\x01", 2) + portBytes(port) + std::string("\0\0\0\x01u\0", 6) + name +
           std::string(1, '\0');
}

// The authority must already carry the port, and brackets around an IPv6 address, as in
// "[::1]:80".
std::string connectLine(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

std::string absoluteGet(const std::string& authority) {
    return "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// Sends a handshake to the mixed port and reads until the engine closes (or 5 s pass).
std::string exchange(int mixedPort, const std::string& bytes) {
    Fd fd = connectLoopback(mixedPort);
    // The text returned here matches no expected reply, so a failed connection shows up as a
    // readable mismatch.
    if (!fd.valid() || !net::writeAll(fd.get(), bytes)) {
        return "no connection";
    }
    std::string reply;
    char buffer[512];
    ssize_t n;
    // End of stream, an error and a timeout all end the loop, and whatever arrived before is still
    // returned for comparison.
    while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
}

// Moves the calling thread, and what it starts from now on, into a network
// namespace of its own with only `lo`, so the helper's fixed port is private.
class PrivateNetwork final {
public:
    PrivateNetwork() {
        // Opened before unshare, because afterwards this path names the new namespace and the way
        // back would be lost. It goes through thread-self since unshare moves only the calling
        // thread.
        _original = Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!_original.valid() || ::unshare(CLONE_NEWNET) != 0) {
            _error = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        // Created after unshare, so the ioctls below act on the new namespace's `lo`, not on the
        // machine's.
        Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) {
            _error = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
            return;
        }
        // A new namespace starts with `lo` down. The flags are read first and IFF_UP is added, so
        // the others keep their values.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) {
            _error = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
        }
    }
    // Puts the thread back so that later tests in this process see the normal network again.
    ~PrivateNetwork() {
        if (_original.valid()) {
            ::setns(_original.get(), CLONE_NEWNET);
        }
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Empty when the namespace is ready; otherwise it names the step that failed.
    const std::string& error() const { return _error; }

private:
    Fd _original;
    std::string _error;
};

struct RefusalCase {
    std::string label;
    // The complete handshake, sent in one write.
    std::string bytes;
    std::string reply; // how the reply starts
};

} // namespace

// Without the test hook, no client reaches this machine's loopback, whether the
// rule picks DIRECT or an upstream proxy; each protocol answers with its refusal.
TEST(EngineLoopback, ClientsNeverReachThisMachinesLoopback) {
    // A live server on the target port, so a refusal cannot be mistaken for a port where nothing
    // listens.
    HttpOrigin origin;
    Upstream socks{Upstream::Kind::socks5};
    EngineProcess engine;
    ASSERT_TRUE(engine.connected());
    const int p = origin.port();
    // 05 00 accepts the no-authentication method; 05 02 then refuses the request as not allowed by
    // the rules.
    const std::string socks5Refused("\x05\x00\x05\x02", 4);
    // A SOCKS4 reply starts with a zero byte; 5B means rejected.
    const std::string socks4Refused("\x00\x5b", 2);
    std::vector<RefusalCase> cases{
        {"socks5 127.0.0.1", socks5Ip("127.0.0.1", p), socks5Refused},
        {"socks5 127.0.0.2", socks5Ip("127.0.0.2", p), socks5Refused},
        {"socks5 0.0.0.0", socks5Ip("0.0.0.0", p), socks5Refused},
        {"socks5 ::1", socks5Ip("::1", p), socks5Refused},
        {"socks5 ::", socks5Ip("::", p), socks5Refused},
        {"socks5 ::ffff:127.0.0.1", socks5Ip("::ffff:127.0.0.1", p), socks5Refused},
        {"socks5 localhost", socks5Name("localhost", p), socks5Refused},
        {"socks5 LocalHost.", socks5Name("LocalHost.", p), socks5Refused},
        {"socks5 a.localhost", socks5Name("a.localhost", p), socks5Refused},
        {"socks5 short numeric form", socks5Name("127.1", p), socks5Refused},
        {"socks5 hosts entry", socks5Name("home.test", p), socks5Refused},
        {"socks5 hosts wildcard", socks5Name("a.wild.test", p), socks5Refused},
        {"socks4 127.0.0.1", socks4("127.0.0.1", p), socks4Refused},
        {"socks4a localhost", socks4a("localhost", p), socks4Refused},
        {"socks4a ::ffff:127.0.0.1", socks4a("::ffff:127.0.0.1", p), socks4Refused},
        {"connect 127.0.0.1", connectLine("127.0.0.1:" + std::to_string(p)), "HTTP/1.1 403"},
        {"connect localhost", connectLine("localhost:" + std::to_string(p)), "HTTP/1.1 403"},
        {"connect [::ffff:127.0.0.1]", connectLine("[::ffff:127.0.0.1]:" + std::to_string(p)),
         "HTTP/1.1 403"},
        {"connect [::1]", connectLine("[::1]:" + std::to_string(p)), "HTTP/1.1 403"},
        {"get 127.0.0.1", absoluteGet("127.0.0.1:" + std::to_string(p)), "HTTP/1.1 403"},
        {"get localhost", absoluteGet("localhost:" + std::to_string(p)), "HTTP/1.1 403"},
        {"get [::ffff:127.0.0.1]", absoluteGet("[::ffff:127.0.0.1]:" + std::to_string(p)), "HTTP/1.1 403"},
    };
    // A name only the system resolver maps to loopback is caught when dialled
    // directly; through an upstream, the upstream resolves it.
    std::vector<RefusalCase> directOnly;
    char hostName[256] = {};
    std::string error;
    ::gethostname(hostName, sizeof hostName - 1);
    // The empty check matters because all_of is true for an empty range, which would add cases for
    // a name that does not resolve.
    auto ips = net::resolveSystem(hostName, error);
    if (std::string(hostName) != "localhost" && !ips.empty() &&
        std::all_of(ips.begin(), ips.end(), net::isLoopbackOrUnspecified)) {
        directOnly.push_back({"socks5 host name", socks5Name(hostName, p), socks5Refused});
        directOnly.push_back({"connect host name",
                              connectLine(std::string(hostName) + ":" + std::to_string(p)), "HTTP/1.1 403"});
    }
    // Started before the refusals, so the log push awaited at the end can be collected.
    engine.call("startLog");
    for (const std::string rule : {"MATCH,DIRECT", "MATCH,up"}) {
        Json config = {
            {"hosts", {{"home.test", "127.0.0.1"}, {"+.wild.test", {"::1"}}}},
            {"proxies",
             {{{"name", "up"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", socks.port()}}}},
            {"rule", {rule}}};
        ASSERT_EQ(engine.setup(config), "");
        ASSERT_EQ(engine.call("startListener")["data"], true);
        std::vector<RefusalCase> all = cases;
        if (rule == "MATCH,DIRECT") {
            all.insert(all.end(), directOnly.begin(), directOnly.end());
        }
        for (const auto& c : all) {
            std::string reply = exchange(engine.mixedPort(), c.bytes);
            // Only the start is compared; a reply shorter than expected also fails.
            EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.label << " with " << rule;
        }
    }
    // Zero after both rounds: the refusals came without a connection to the origin or a tunnel
    // through the upstream.
    EXPECT_EQ(origin.hits(), 0);
    EXPECT_EQ(socks.tunnels(), 0);
    EXPECT_TRUE(engine.waitPush("log", [](const Json& d) {
        return d["Payload"].get<std::string>().find("loopback") != std::string::npos;
    }));
}

// The test hook opens only the ports it lists; the engine's own mixed port, its
// control port and the helper's port stay closed even when listed.
TEST(EngineLoopback, TheHookNeverOpensTheEnginesOwnPortsOrTheHelpers) {
    // Must come first: the sockets and the engine process created below inherit this namespace.
    // Being declared first, it is also destroyed last.
    PrivateNetwork network;
    if (!network.error().empty()) {
        GTEST_SKIP() << "no private network namespace: " << network.error();
    }
    int helperPort = 47890;
    // Non-blocking, so the accept at the end returns at once when nobody has connected.
    Fd helper(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(helperPort));
    ASSERT_EQ(::bind(helper.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(helper.get(), 16), 0);

    HttpOrigin origin;
    // Picked before the engine starts, since the hook's port list has to name it.
    const int mixed = freePort();
    EngineProcess engine({loopbackPorts({origin.port(), mixed, helperPort})}, true, true);
    ASSERT_TRUE(engine.connected());
    ASSERT_EQ(engine.setup({{"mixed-port", mixed}, {"rule", {"MATCH,DIRECT"}}}), "");
    ASSERT_EQ(engine.call("startListener")["data"], true);

    struct Case {
        std::string authority;
        std::string status;
    };
    // The two 200 cases show that the hook works, so the 403s are due to the particular ports.
    const std::vector<Case> cases{
        {"127.0.0.1:" + std::to_string(origin.port()), "200"},
        {"localhost:" + std::to_string(origin.port()), "200"},
        {"127.0.0.1:" + std::to_string(mixed), "403"},
        {"localhost:" + std::to_string(mixed), "403"},
        {"127.0.0.1:" + std::to_string(engine.controlPort()), "403"},
        {"127.0.0.1:" + std::to_string(helperPort), "403"},
        {"[::ffff:127.0.0.1]:" + std::to_string(helperPort), "403"},
    };
    for (const auto& c : cases) {
        Fd fd = connectLoopback(mixed);
        ASSERT_TRUE(fd.valid());
        std::string head;
        std::string rest;
        ASSERT_TRUE(net::writeAll(fd.get(), connectLine(c.authority)) &&
                    net::readHttpHead(fd.get(), head, rest))
            << c.authority;
        // "HTTP/1.1 " is nine characters long, so the status code starts at index 9.
        EXPECT_EQ(head.substr(9, 3), c.status) << c.authority;
    }
    int code = -1;
    Fd tunnel = socks5Open(mixed, "127.0.0.1", static_cast<uint16_t>(helperPort), code);
    EXPECT_EQ(code, 2);
    // The kernel completes connections into the listen queue without an accept, so even a brief
    // dial would be found here.
    EXPECT_LT(::accept4(helper.get(), nullptr, nullptr, SOCK_CLOEXEC), 0)
        << "the helper's port saw a connection";
}
