/*
 * Runs real client traffic through the engine's mixed port and checks where it ends up. The
 * fixture starts a local origin, a SOCKS5 and an HTTP upstream with passwords, and an engine whose
 * configuration points at them; setup has to succeed before the listener is started. Tests then
 * send requests with curl or raw sockets and change settings over the engine's control calls. The
 * route is read from the body "origin", the status code and the upstreams' tunnel counts, which
 * add up within a test, so the order of the requests matters.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace nuvora::engine;
using namespace nuvora::engine::test;

namespace {

// A running engine with a local origin and two upstreams that need passwords.
class EngineProxy : public testing::Test {
protected:
    // A failed assertion here keeps the test body from running. The second argument of setup gives
    // the group 0Proxy its starting choice, DIRECT.
    void SetUp() override {
        ASSERT_TRUE(engine.connected());
        ASSERT_EQ(engine.setup(baseConfig(), {{"0Proxy", "DIRECT"}}), "");
        ASSERT_EQ(engine.call("startListener")["data"], true);
    }

    // Returns a fresh value, so a test can alter its copy and pass it to setup again.
    Json baseConfig() const {
        return {{"mode", "rule"},
                {"hosts",
                 {{"app.test", "127.0.0.1"},
                  {"blocked.test", "127.0.0.1"},
                  {"socks.test", {"127.0.0.1"}},
                  {"ten.test", "10.9.1.1"}}},
                {"proxies",
                 {{{"name", "sock"},
                   {"type", "socks5"},
                   {"server", "127.0.0.1"},
                   {"port", socks.port()},
                   {"username", "alice"},
                   {"password", "s3cret"}},
                  {{"name", "web"},
                   {"type", "http"},
                   {"server", "127.0.0.1"},
                   {"port", web.port()},
                   {"username", "bob"},
                   {"password", "pa:ss"}},
                  {{"name", "badpass"},
                   {"type", "socks5"},
                   {"server", "127.0.0.1"},
                   {"port", socks.port()},
                   {"username", "alice"},
                   {"password", "wrong"}},
                  {{"name", "far"}, {"type", "trojan"}, {"server", "127.0.0.1"}, {"port", 1}}}},
                {"proxy-groups",
                 {{{"name", "0Proxy"},
                   {"type", "select"},
                   {"proxies", {"DIRECT", "sock", "web", "badpass", "far"}}},
                  {{"name", "chain"}, {"type", "relay"}, {"proxies", {"web", "sock"}}}}},
                {"rule",
                 {"DOMAIN-SUFFIX,blocked.test,REJECT", "DOMAIN,socks.test,sock",
                  "DOMAIN-KEYWORD,localhost,chain", "IP-CIDR,127.0.0.0/8,web,no-resolve",
                  "IP-CIDR,10.9.0.0/16,REJECT", "DST-PORT,1,REJECT", "MATCH,0Proxy"}}};
    }

    QString proxyUrl(const char* scheme = "http") const {
        return QString("%1://127.0.0.1:%2").arg(scheme).arg(engine.mixedPort());
    }
    // Extra curl options go between the proxy and the URL; the default is a plain HTTP proxy
    // request.
    CurlResult get(const std::string& url, const QStringList& extra = {}) {
        return curl(QStringList{"-x", proxyUrl()} + extra + QStringList{QString::fromStdString(url)});
    }
    // The body is thrown away, so the only output left is the status code written by -w.
    std::string status(const std::string& url, const QStringList& extra = {}) {
        return get(url, extra + QStringList{"-o", "/dev/null", "-w", "%{http_code}"}).body;
    }

    // Declared before the engine because the engine's initialiser needs the origin's port. Members
    // are destroyed in reverse order, so the engine goes first, while its servers still exist.
    HttpOrigin origin;
    Upstream socks{Upstream::Kind::socks5, "alice", "s3cret"};
    Upstream web{Upstream::Kind::http, "bob", "pa:ss"};
    // Only the origin's port is opened for clients. The upstreams also sit on loopback, but the
    // engine dials them as configured proxies, not as client targets.
    EngineProcess engine{{loopbackPorts({origin.port()})}};
};

// The local address a listening TCP socket on `port` is bound to, read from /proc.
std::string listeningAddress(int port) {
    char portHex[8];
    // /proc prints ports as four upper-case hex digits, so 80 has to become "0050" to match.
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Drops the table's header row.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A is LISTEN. The local field reads like "0100007F:1F90", with the port after
            // the colon; established connections on the same port are skipped.
            if (state == "0A" && local.substr(local.find(':') + 1) == portHex) {
                std::string address = local.substr(0, local.find(':'));
                if (address == "0100007F") {
                    return "127.0.0.1";
                }
                // All zeros means every address: 8 digits come from the IPv4 table, 32 from the
                // IPv6 one. Other addresses are returned as raw hex.
                return address.find_first_not_of('0') == std::string::npos
                           ? (address.size() == 8 ? "0.0.0.0" : "::")
                           : address;
            }
        }
    }
    // Empty when nothing listens on the port.
    return "";
}

// True when the peer ends or resets the connection in time. A timeout gives false, and so does
// arriving data, of which one byte is consumed; call it only on a connection where no data is due.
bool closedWithin(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        return false;
    }
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

} // namespace

// The same origin is reached through each client protocol: plain proxy request, CONNECT, SOCKS5,
// SOCKS4a and SOCKS4.
TEST_F(EngineProxy, ClientsReachTheOriginDirectly) {
    const std::string url = origin.url("app.test");
    EXPECT_EQ(get(url).body, "origin");
    EXPECT_EQ(get(url, {"--proxytunnel"}).body, "origin");
    // With this option curl passes the name on unresolved, so the engine's hosts table has to
    // supply the address.
    EXPECT_EQ(curl({"--socks5-hostname", QString("127.0.0.1:%1").arg(engine.mixedPort()),
                    QString::fromStdString(url)})
                  .body,
              "origin");
    EXPECT_EQ(
        curl({"--socks4a", QString("127.0.0.1:%1").arg(engine.mixedPort()), QString::fromStdString(url)})
            .body,
        "origin");
    // Still zero: requests by name ran past the address rule and went out through DIRECT.
    EXPECT_EQ(socks.tunnels() + web.tunnels(), 0);
    EXPECT_EQ(curl({"--socks4", QString("127.0.0.1:%1").arg(engine.mixedPort()),
                    QString::fromStdString(origin.url())})
                  .body,
              "origin");
    EXPECT_EQ(web.tunnels(), 1) << "a literal loopback address goes by the IP-CIDR rule";
    int code = -1;
    Fd fd = socks5Open(engine.mixedPort(), "app.test", static_cast<uint16_t>(origin.port()), code);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(code, 0);
    EXPECT_NE(httpGet(fd.get(), "app.test").find("origin"), std::string::npos);
}

TEST_F(EngineProxy, RequestPushesDescribeEachConnection) {
    // Older pushes are discarded first, so the one found below belongs to this request.
    engine.clearPushes();
    ASSERT_EQ(get(origin.url("app.test", "/x")).body, "origin");
    auto info = engine.waitPush("request", [](const Json& d) { return d["metadata"]["host"] == "app.test"; });
    ASSERT_TRUE(info);
    EXPECT_FALSE((*info)["id"].get<std::string>().empty());
    EXPECT_TRUE((*info)["start"].is_string());
    // The chain runs from the outbound that carried the connection to the group that chose it.
    EXPECT_EQ((*info)["chains"], Json::parse(R"(["DIRECT","0Proxy"])"));
    EXPECT_EQ((*info)["rule"], "Match");
    EXPECT_EQ((*info)["metadata"]["network"], "tcp");
    // The port is pushed as a string, not as a number.
    EXPECT_EQ((*info)["metadata"]["destinationPort"], std::to_string(origin.port()));
    EXPECT_EQ((*info)["metadata"]["destinationIP"], "127.0.0.1");
}

TEST_F(EngineProxy, UpstreamsOfAGroupCarryTheTraffic) {
    const std::string url = origin.url("app.test");
    // An empty string in "data" means that the change was accepted.
    EXPECT_EQ(engine.callWith("changeProxy", {{"group-name", "0Proxy"}, {"proxy-name", "sock"}})["data"], "");
    EXPECT_EQ(get(url).body, "origin");
    EXPECT_EQ(socks.tunnels(), 1);
    EXPECT_EQ(engine.callWith("changeProxy", {{"group-name", "0Proxy"}, {"proxy-name", "web"}})["data"], "");
    EXPECT_EQ(get(url, {"--proxytunnel"}).body, "origin");
    EXPECT_EQ(web.tunnels(), 1);
    // A wrong password or a type this engine cannot dial fails the connection, with a clear status.
    engine.callWith("changeProxy", {{"group-name", "0Proxy"}, {"proxy-name", "badpass"}});
    EXPECT_EQ(status(url), "502");
    // Logging starts before the switch to `far`, so the message about the failed dial is not
    // missed.
    engine.call("startLog");
    engine.callWith("changeProxy", {{"group-name", "0Proxy"}, {"proxy-name", "far"}});
    EXPECT_EQ(status(url), "502");
    EXPECT_TRUE(engine.waitPush("log", [](const Json& d) {
        return d["Payload"].get<std::string>().find("cannot be dialled") != std::string::npos;
    }));
    // A relay chains both upstreams: the http one first, then the socks5 one.
    EXPECT_EQ(get(origin.url("localhost")).body, "origin");
    EXPECT_EQ(web.tunnels(), 2);
    // One from `sock` earlier and one from the relay. The attempt with the wrong password was not
    // counted as a tunnel.
    EXPECT_EQ(socks.tunnels(), 2);
}

TEST_F(EngineProxy, RulesPickTheOutbound) {
    EXPECT_EQ(status(origin.url("blocked.test")), "403");
    // This name has no hosts entry and needs none: the suffix rule rejects it before an address is
    // required.
    EXPECT_EQ(status(origin.url("sub.blocked.test")), "403");
    int code = -1;
    Fd rejected = socks5Open(engine.mixedPort(), "blocked.test", static_cast<uint16_t>(origin.port()), code);
    // A rejection is 403 for HTTP clients and reply code 2 for SOCKS5.
    EXPECT_EQ(code, 2);
    EXPECT_EQ(get(origin.url("socks.test")).body, "origin");
    EXPECT_EQ(socks.tunnels(), 1);
    // IP-CIDR: a literal address matches; no-resolve keeps names out; other names are resolved (hosts).
    EXPECT_EQ(get(origin.url("127.0.0.1")).body, "origin");
    EXPECT_EQ(web.tunnels(), 1);
    EXPECT_EQ(get(origin.url("app.test")).body, "origin");
    EXPECT_EQ(web.tunnels(), 1);
    EXPECT_EQ(status(origin.url("ten.test")), "403");
    Fd literal = socks5Open(engine.mixedPort(), "127.0.0.1", static_cast<uint16_t>(origin.port()), code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(httpGet(literal.get(), "127.0.0.1").find("origin"), std::string::npos);
    EXPECT_EQ(web.tunnels(), 2);
}

TEST_F(EngineProxy, ModesGlobalAndDirect) {
    // Rule mode rejects this host, so getting "origin" back proves that the rules were bypassed.
    const std::string url = origin.url("blocked.test");
    ASSERT_EQ(engine.callWith("updateConfig", {{"mode", "global"}})["data"], "");
    ASSERT_EQ(engine.callWith("changeProxy", {{"group-name", "GLOBAL"}, {"proxy-name", "sock"}})["data"], "");
    EXPECT_EQ(get(url).body, "origin");
    EXPECT_EQ(socks.tunnels(), 1);
    ASSERT_EQ(engine.callWith("updateConfig", {{"mode", "direct"}})["data"], "");
    EXPECT_EQ(get(url).body, "origin");
    // Still one: direct mode ignores the choice made in the GLOBAL group.
    EXPECT_EQ(socks.tunnels(), 1);
    ASSERT_EQ(engine.callWith("updateConfig", {{"mode", "rule"}})["data"], "");
    EXPECT_EQ(status(url), "403");
    // An unknown mode is answered with a non-empty error text.
    EXPECT_NE(engine.callWith("updateConfig", {{"mode", "sideways"}})["data"], "");
}

TEST_F(EngineProxy, PortChangesStopAndConnectionsClose) {
    const int oldPort = engine.mixedPort();
    const int newPort = freePort();
    Json config = baseConfig();
    config["mixed-port"] = newPort;
    // Applied while the listener runs, so the port moves without another startListener call: the
    // old one refuses and the new one serves.
    ASSERT_EQ(engine.setup(config, {{"0Proxy", "DIRECT"}}), "");
    EXPECT_FALSE(connectLoopback(oldPort).valid());
    EXPECT_EQ(
        curl({"-x", QString("http://127.0.0.1:%1").arg(newPort), QString::fromStdString(origin.url())}).body,
        "origin");

    int code = -1;
    Fd tunnel = socks5Open(newPort, "127.0.0.1", static_cast<uint16_t>(origin.port()), code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(engine.call("stopListener")["data"], true);
    EXPECT_FALSE(connectLoopback(newPort).valid());
    // Here the full 200 ms must pass without an event. No request was sent through the tunnel, so
    // no data from the origin can disturb the check.
    EXPECT_FALSE(closedWithin(tunnel.get(), 200)) << "stopping the port keeps open tunnels";
    EXPECT_EQ(engine.call("closeConnections")["data"], true);
    // Closing connections is a separate call from stopping the port, and this one does end the
    // tunnel.
    EXPECT_TRUE(closedWithin(tunnel.get(), 2000));
    EXPECT_EQ(engine.call("startListener")["data"], true);
    EXPECT_TRUE(connectLoopback(newPort).valid());
    EXPECT_EQ(listeningAddress(newPort), "127.0.0.1");
    // updateConfig moves the running port too, and opens it to all addresses only with allow-lan.
    const int thirdPort = freePort();
    ASSERT_EQ(engine.callWith("updateConfig", {{"mixed-port", thirdPort}, {"allow-lan", false}})["data"], "");
    EXPECT_FALSE(connectLoopback(newPort).valid());
    EXPECT_EQ(
        curl({"-x", QString("http://127.0.0.1:%1").arg(thirdPort), QString::fromStdString(origin.url())})
            .body,
        "origin");
}

TEST_F(EngineProxy, RuleProvidersFeedRuleSets) {
    Json config = baseConfig();
    // In the domain set, "+.listed.test" also covers subdomains, while "exact.test" matches that
    // name alone.
    config["rule-providers"] = {
        {"blocklist",
         {{"type", "inline"}, {"behavior", "domain"}, {"payload", {"+.listed.test", "exact.test"}}}},
        {"nets", {{"type", "inline"}, {"behavior", "ipcidr"}, {"payload", {"10.8.0.0/16"}}}}};
    config["hosts"]["listed.test"] = "127.0.0.1";
    config["hosts"]["exact.test"] = "127.0.0.1";
    // This name is expected to get through to DIRECT, so it needs an address; a.listed.test is
    // rejected by name and has none.
    config["hosts"]["sub.exact.test"] = "127.0.0.1";
    config["hosts"]["eight.test"] = "10.8.0.1";
    // Replaces the whole base rule list, so none of its rejections can cause the 403s below.
    config["rule"] = {"RULE-SET,blocklist,REJECT", "RULE-SET,nets,REJECT", "MATCH,DIRECT"};
    ASSERT_EQ(engine.setup(config), "");
    EXPECT_EQ(status(origin.url("a.listed.test")), "403");
    EXPECT_EQ(status(origin.url("exact.test")), "403");
    EXPECT_EQ(status(origin.url("eight.test")), "403");
    EXPECT_EQ(get(origin.url("sub.exact.test")).body, "origin");
    // "data" is a string that itself holds JSON, hence the second parse.
    Json providers = Json::parse(engine.call("getExternalProviders")["data"].get<std::string>());
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0]["type"], "Rule");
    // The count is the number of payload entries: two in the domain set, against one in `nets`.
    EXPECT_EQ(providers[0]["count"], 2);
}

TEST_F(EngineProxy, TrafficCounters) {
    engine.call("resetTraffic");
    // Reading the interval counters also restarts them; this result is dropped so that the next
    // one covers just the download below.
    engine.call("getTraffic");
    ASSERT_EQ(get(origin.url("app.test", "/bytes/200000")).body.size(), 200000u);
    Json interval = Json::parse(engine.call("getTraffic")["data"].get<std::string>());
    // A lower bound, because the response head adds to the 200000 body bytes.
    EXPECT_GE(interval["down"].get<long long>(), 200000);
    EXPECT_GT(interval["up"].get<long long>(), 0);
    ASSERT_EQ(get(origin.url("app.test", "/bytes/1000")).body.size(), 1000u);
    Json next = Json::parse(engine.call("getTraffic")["data"].get<std::string>());
    EXPECT_GE(next["down"].get<long long>(), 1000);
    // Far below the first download's size, which shows that its bytes were not reported a second
    // time.
    EXPECT_LT(next["down"].get<long long>(), 100000);
    Json total = Json::parse(engine.call("getTotalTraffic")["data"].get<std::string>());
    // The total is not restarted by reads, so both bodies are in it: 200000 + 1000.
    EXPECT_GE(total["down"].get<long long>(), 201000);
    engine.call("resetTraffic");
    EXPECT_EQ(Json::parse(engine.call("getTotalTraffic")["data"].get<std::string>()),
              Json::parse(R"({"up":0,"down":0})"));
}

TEST_F(EngineProxy, GarbageAndTruncatedHandshakesAreDropped) {
    struct Case {
        std::string bytes;
        std::string reply; // expected start of the reply, empty: just closed
    };
    // Binary cases give explicit lengths, since their zero bytes would otherwise cut them short.
    std::vector<Case> cases{
        {std::string("\x00\x01\x02garbage", 10), ""},
        {std::string("\x05\x02\x00", 3), ""},                         // promises two methods, sends one
        {std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)}, // no acceptable method
        {std::string("\x05\x01\x00\x05\x01\x00\x03", 7), std::string("\x05\x00", 2)}, // truncated request
        {std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
         std::string("\x05\x00\x05\x07", 4)}, // BIND is not offered
        {std::string("\x04\x01\x00\x50\x7f\x00", 6), ""},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"NONSENSE\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT 127.0.0.1:" + std::to_string(engine.mixedPort()) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
    };
    for (const auto& c : cases) {
        Fd fd = connectLoopback(engine.mixedPort());
        ASSERT_TRUE(fd.valid());
        // The result is not checked, as the engine may already have closed. The shutdown that
        // follows signals the end of input, so a truncated handshake is seen as finished, not as
        // one still arriving.
        net::writeAll(fd.get(), c.bytes);
        ::shutdown(fd.get(), SHUT_WR);
        std::string reply;
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << testing::PrintToString(c.bytes);
        // An empty expected start matches whatever was received, so silence has to be checked
        // separately.
        if (c.reply.empty()) {
            EXPECT_TRUE(reply.empty()) << testing::PrintToString(c.bytes);
        }
    }
    // An IPv6 target (2001:db8::1, port 1) is understood and routed.
    Fd v6 = connectLoopback(engine.mixedPort());
    // The first 11 bytes are the greeting, the request head and the first four address bytes;
    // eleven zeros and 01 complete the 16-byte address, and 00 01 is the port.
    net::writeAll(v6.get(), std::string("\x05\x01\x00\x05\x01\x00\x04\x20\x01\x0d\xb8", 11) +
                                std::string(11, '\0') + "\x01" + std::string("\x00\x01", 2));
    // Two bytes of method choice, then a ten-byte reply with an IPv4-sized address. Index 2 is
    // therefore the reply's version and index 3 its code.
    unsigned char answer[12];
    ASSERT_TRUE(net::readExact(v6.get(), answer, 12));
    EXPECT_EQ(answer[2], 0x05);
    EXPECT_EQ(answer[3], 0x02) << "rejected by the DST-PORT rule";
    EXPECT_EQ(get(origin.url("app.test")).body, "origin") << "still serving";
}
