/*
 * Feeds the engine oversized, malformed and out-of-range input, and checks that it is refused with
 * a definite message while whatever was in force stays in force. The first tests call the YAML,
 * JSON and configuration parsers directly; the later ones drive a separate engine process through
 * its control connection. The EngineFailedChange fixture brings up a working configuration first,
 * and its tests of refused changes then use expectUnchanged to see that the port and the proxy
 * list are as before. The last test puts a FIFO where a regular file belongs and requires that
 * replies keep coming.
 */
#include "harness.h"

#include "core/config.h"
#include "core/json.h"
#include "core/yaml_json.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

using namespace nuvora::engine;
using namespace nuvora::engine::test;

namespace fs = std::filesystem;

TEST(EngineHostileInput, LongTextsRepeatedByAliasesAreRefused) {
    // 4 KiB, repeated 64 x 64 x 16 times: 256 MiB from 5 KB, in under 70,000 nodes.
    std::string list = "*s";
    // The string already holds one alias, so counting from 1 gives 64 in all; the second level
    // below is built the same way.
    for (int i = 1; i < 64; ++i) {
        list += ", *s";
    }
    std::string text = "s: &s " + std::string(4096, 'x') + "\na: &a [" + list + "]\n";
    std::string second = "*a";
    for (int i = 1; i < 64; ++i) {
        second += ", *a";
    }
    text += "b: &b [" + second + "]\nc: [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n";
    // Keeps the premise true: the text itself is small, so the refusal comes from what the aliases
    // expand to and not from the length of the input.
    ASSERT_LT(text.size(), 8000u);
    auto read = readYaml(text);
    ASSERT_FALSE(read.isSuccess());
    EXPECT_EQ(read.message, "document too large once its aliases are expanded");

    // Without aliases a document as large converts in full, and so do keys as long.
    const std::string plain = "k: " + std::string(20u << 20, 'y') + "\n" + std::string(1000, 'z') + ": 1\n";
    auto big = readYaml(plain);
    ASSERT_TRUE(big.isSuccess()) << big.message;
    // get_ref yields the stored string itself, so the 20 MiB value is measured without making
    // another copy.
    EXPECT_EQ((*big)["k"].get_ref<const std::string&>().size(), 20u << 20);
}

TEST(EngineHostileInput, MapsWithManyKeysKeepOrderAndReplaceDuplicatesInPlace) {
    constexpr int keys = 64000;
    std::string yaml;
    std::string json = "{";
    for (int i = 0; i < keys; ++i) {
        yaml += "h" + std::to_string(i) + ".test: " + std::to_string(i) + "\n";
        // The comma goes before every member but the first, since a trailing one would make the
        // document malformed.
        json += (i ? ",\"h" : "\"h") + std::to_string(i) + ".test\":" + std::to_string(i);
    }
    json += "}";
    for (const Json& doc : {parseYaml(yaml), parseJson(json)}) {
        ASSERT_EQ(doc.size(), static_cast<size_t>(keys));
        EXPECT_EQ(doc.begin().key(), "h0.test");
        // Sorted as text, the last key would be h9999.test, because '9' comes after '6'. Finding
        // h63999.test at the end shows that the members keep the order in which they were read.
        EXPECT_EQ((--doc.end()).key(), "h63999.test");
        EXPECT_EQ(doc["h31999.test"], 31999);
    }
    // Small documents decode exactly as the library's own parser decodes them.
    for (const char* text : {R"({"b":1,"a":{"y":[1,2,{"z":null}],"x":true},"b":3,"c":-1.5e3})",
                             R"([{"a":1,"a":2},[],{},"t",18446744073709551615,-9223372036854775808])",
                             R"("just text")", "  17  "}) {
        const Json mine = parseJson(text);
        const Json library = Json::parse(text);
        // Dumps are compared because they also show member order and whether a number is held as
        // an integer or a real; compared as values, 1 and 1.0 are equal.
        EXPECT_EQ(mine.dump(), library.dump()) << text;
    }
    // Malformed text fails with the library's message.
    for (const char* text : {R"({"a":1,})", "[1,2", "", R"({"a" 1})"}) {
        std::string expected;
        // The expected wording is captured from the library at run time, so the test does not
        // depend on the version it is built with.
        try {
            const Json decoded = Json::parse(text);
        } catch (const std::exception& e) {
            expected = e.what();
        }
        auto read = readJson(text);
        ASSERT_FALSE(read.isSuccess()) << text;
        EXPECT_EQ(read.message, expected);
    }
}

TEST(EngineHostileInput, NumbersBeyondAnyIntegerAreRefused) {
    const Json proxy = {{"name", "p"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1080}};
    const Json group = {{"name", "g"}, {"type", "url-test"}, {"proxies", {"p"}}};
    const Json provider = {{"type", "http"}, {"url", "http://127.0.0.1:1/p.yaml"}};
    // `what` only labels a failure; `fault` is the complete message and is compared for equality,
    // so it must name the right field and its owner.
    struct Case {
        const char* what;
        Json config;
        std::string fault;
    };
    // These helpers spoil one field of an otherwise complete entry, so that the field under test
    // is the one the message has to name.
    auto withProxyPort = [&](const Json& port) {
        Json p = proxy;
        p["port"] = port;
        return Json{{"proxies", {p}}};
    };
    auto withGroup = [&](const char* key, const Json& value) {
        Json g = group;
        g[key] = value;
        return Json{{"proxies", {proxy}}, {"proxy-groups", {g}}};
    };
    auto withProvider = [&](const Json& interval) {
        Json p = provider;
        p["interval"] = interval;
        // A braced list of pairs that begin with a string becomes an object, here one keyed by the
        // provider name "remote". The single braces around p and g above make one-element arrays
        // instead.
        return Json{{"proxy-providers", {{"remote", p}}}};
    };
    // The values sit on different sides of the integer limits. 2^64-1 fits an unsigned 64-bit
    // integer but not a signed one, and 9.3e18 lies just above 2^63, about 9.22e18. 1e10 does fit
    // in 64 bits, so it gets as far as the port's own limits and earns the other message.
    const std::vector<Case> cases = {
        {"mixed-port 1e300", {{"mixed-port", 1e300}}, "configuration: \"mixed-port\" is out of range"},
        {"mixed-port -1e300", {{"mixed-port", -1e300}}, "configuration: \"mixed-port\" is out of range"},
        {"mixed-port 2^64-1",
         {{"mixed-port", 18446744073709551615ULL}},
         "configuration: \"mixed-port\" is out of range"},
        {"mixed-port 9.3e18", {{"mixed-port", 9.3e18}}, "configuration: \"mixed-port\" is out of range"},
        {"mixed-port 1e10", {{"mixed-port", 1e10}}, "mixed-port must be between 0 and 65535"},
        {"proxy port 1e300", withProxyPort(1e300), "proxy p: \"port\" is out of range"},
        {"group interval 1e300", withGroup("interval", 1e300), "proxy group g: \"interval\" is out of range"},
        {"group timeout -1e300", withGroup("timeout", -1e300), "proxy group g: \"timeout\" is out of range"},
        {"provider interval 1e300", withProvider(1e300),
         "proxy provider remote: \"interval\" is out of range"},
    };
    for (const auto& c : cases) {
        auto parsed = parseConfig(c.config, "rule");
        EXPECT_FALSE(parsed.isSuccess()) << c.what;
        EXPECT_EQ(parsed.message, c.fault) << c.what;
    }
    // Large but representable intervals are held at the largest an int keeps.
    auto parsed = parseConfig(withGroup("interval", 1e15), "rule");
    ASSERT_TRUE(parsed.isSuccess()) << parsed.message;
    // Dropping the high bits of 1e15 to fit 32 would leave -1530494976, so the exact maximum shows
    // that the value was clamped and not cut.
    EXPECT_EQ(parsed->groups[0].interval, 2147483647);
    // From YAML: an integer past 64 bits reads as a real and is refused the same way.
    auto yaml = readYaml("mixed-port: 99999999999999999999999\n");
    ASSERT_TRUE(yaml.isSuccess());
    EXPECT_EQ(parseConfig(*yaml, "rules").message, "configuration: \"mixed-port\" is out of range");
}

namespace {

// A listening socket on a free loopback port, held by the test.
Fd holdPort(int& port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so sin_port is 0 and bind lets the system choose a free port; getsockname reads the
    // choice back after binding.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen is tried only once bind has succeeded. If either fails, the caller gets an empty Fd
    // and `port` keeps its value, so callers check valid() before using the port.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        return {};
    }
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

// A running engine on its mixed port with one proxy "first"; a failed change must
// leave both the port and this configuration in force.
class EngineFailedChange : public testing::Test {
protected:
    // The configuration goes in before the listener starts, and a request through the port closes
    // the sequence. A fatal failure here keeps the test body from running, so each test begins
    // from a port that is known to serve.
    void SetUp() override {
        ASSERT_TRUE(engine.connected());
        ASSERT_EQ(engine.setup(config("first")), "");
        ASSERT_EQ(engine.call("startListener")["data"], true);
        ASSERT_TRUE(serves(engine.mixedPort()));
    }

    // Configurations differ only in the proxy's name, which therefore tells which one is in force.
    // The rule sends traffic DIRECT, so nothing needs to listen on port 1080.
    Json config(const std::string& proxy) const {
        return {{"proxies", {{{"name", proxy}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1080}}}},
                {"rule", {"MATCH,DIRECT"}}};
    }
    // Fetches the origin's page with the given port as HTTP proxy; no answer, or a body other than
    // "origin", counts as not serving.
    bool serves(int port) {
        return curl({"-x", QString("http://127.0.0.1:%1").arg(port), QString::fromStdString(origin.url())})
                   .body == "origin";
    }
    // Relies on the tests naming the proxy of each refused configuration "second": its presence
    // would mean that part of a failed change was installed.
    void expectUnchanged() {
        EXPECT_TRUE(serves(engine.mixedPort())) << "the old port must keep serving";
        Json proxies = engine.call("getProxies")["data"];
        EXPECT_TRUE(proxies.contains("first")) << proxies.dump();
        EXPECT_FALSE(proxies.contains("second")) << proxies.dump();
    }

    // Must stay ahead of `engine`: members are initialised in declaration order, and the engine's
    // initialiser asks the origin for its port.
    HttpOrigin origin;
    EngineProcess engine{{loopbackPorts({origin.port()})}};
};

} // namespace

TEST_F(EngineFailedChange, ABusyPortKeepsTheOldListenerServing) {
    int busy = 0;
    Fd held = holdPort(busy);
    ASSERT_TRUE(held.valid());
    // Changes the proxy and the port together, so a set-up that installed the proxies before
    // trying the port would be caught with "second" in the list.
    Json moved = config("second");
    moved["mixed-port"] = busy;
    const std::string fault = engine.setup(moved).get<std::string>();
    EXPECT_NE(fault.find("cannot listen on port " + std::to_string(busy)), std::string::npos) << fault;
    expectUnchanged();

    Json reply = engine.callWith("updateConfig", {{"mixed-port", busy}});
    EXPECT_NE(reply["data"].get<std::string>().find("cannot listen"), std::string::npos) << reply.dump();
    expectUnchanged();

    // Opening the same port to all addresses moves it in place.
    ASSERT_EQ(engine.callWith("updateConfig", {{"allow-lan", true}})["data"], "");
    EXPECT_TRUE(serves(engine.mixedPort()));
    ASSERT_EQ(engine.callWith("updateConfig", {{"allow-lan", false}})["data"], "");
    // Once the port is free the same change succeeds and the old port closes.
    held.reset();
    ASSERT_EQ(engine.callWith("updateConfig", {{"mixed-port", busy}})["data"], "");
    EXPECT_TRUE(serves(busy));
    // The moved port has just served, so a refused connection here shows that the earlier listener
    // is gone and not merely joined by a second one.
    EXPECT_FALSE(connectLoopback(engine.mixedPort()).valid());
}

TEST_F(EngineFailedChange, HandshakesUnderWayWhenThePortMovesAreServedAndTheNewPortServes) {
    // More handshakes than threads wait for clients, so that serving ones outlive the old listener.
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    std::vector<Fd> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(connectLoopback(engine.mixedPort()));
        // Only the request line is sent. The headers do not end until the blank line sent after
        // the move, so all four handshakes are left half done while the port changes.
        ASSERT_TRUE(net::writeAll(clients.back().get(), "CONNECT " + target + " HTTP/1.1\r\n"));
    }
    // Served after them, so they have been taken from the port's queue.
    ASSERT_TRUE(serves(engine.mixedPort()));
    const int oldPort = engine.mixedPort();
    const int newPort = freePort();
    ASSERT_EQ(engine.callWith("updateConfig", {{"mixed-port", newPort}})["data"], "");
    EXPECT_FALSE(connectLoopback(oldPort).valid());

    for (Fd& client : clients) {
        ASSERT_TRUE(net::writeAll(client.get(), "Host: " + target + "\r\n\r\n"));
        // The expected reply is exactly 39 bytes: 35 for the status line and 4 for the two line
        // ends. MSG_WAITALL waits for all of them, and reading no further leaves the tunnel's own
        // bytes to httpGet.
        char reply[39];
        ASSERT_EQ(::recv(client.get(), reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(std::string(reply, sizeof reply), "HTTP/1.1 200 Connection established\r\n\r\n");
        EXPECT_NE(httpGet(client.get(), target).find("origin"), std::string::npos);
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(serves(newPort)) << "connection " << i;
    }
}

TEST_F(EngineFailedChange, AFaultyFieldAfterTheRulesInstallsNothing) {
    Json faulty = config("second");
    // The string "yes" here and the number 1 below are both refused: neither is converted to a
    // boolean.
    faulty["tun"] = {{"enable", "yes"}};
    EXPECT_EQ(engine.setup(faulty), "setupConfig: tun: \"enable\" must be true or false");
    expectUnchanged();
    Json reply = engine.callWith("updateConfig", {{"tun", {{"enable", 1}}}, {"mode", "global"}});
    EXPECT_EQ(reply["data"], "updateConfig: tun: \"enable\" must be true or false");
    Json port = config("second");
    port["mixed-port"] = 1e300;
    EXPECT_EQ(engine.setup(port), "configuration: \"mixed-port\" is out of range");
    expectUnchanged();
    // A boolean is taken (and the device reported missing).
    faulty["tun"]["enable"] = true;
    EXPECT_EQ(engine.setup(faulty), "");
    // The document is the one refused at the start with that single field corrected, so the wrong
    // type alone had kept "second" out.
    EXPECT_TRUE(engine.call("getProxies")["data"].contains("second"));
}

TEST(EngineHostileHome, AFifoInTheHomeFolderDoesNotBlockTheControlLoop) {
    EngineProcess engine;
    ASSERT_TRUE(engine.connected());
    const fs::path home = engine.home();
    // mkfifo does not create missing parent folders, so the folder has to exist first.
    fs::create_directories(home / "profiles");
    const fs::path fifo = home / "profiles" / "pipe.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // A blocking open of a FIFO for reading waits until some process opens it for writing, and
    // nobody does here. The reply must come all the same, with an error.
    Json reply = engine.call("getConfig", fifo.string());
    ASSERT_FALSE(reply.is_null()) << "getConfig must not wait for a writer";
    EXPECT_EQ(reply["code"], -1);
    EXPECT_NE(reply["data"].dump().find("not a regular file"), std::string::npos) << reply.dump();

    // A file provider read from the FIFO fails the same way, and the set-up still answers.
    Json config = {{"proxy-providers", {{"piped", {{"type", "file"}, {"path", "profiles/pipe.yaml"}}}}},
                   {"proxy-groups", {{{"name", "g"}, {"type", "select"}, {"use", {"piped"}}}}},
                   {"rule", {"MATCH,DIRECT"}}};
    // An unreadable provider does not fail the set-up: the result is empty, and group "g", which
    // draws on that provider, is still listed.
    EXPECT_EQ(engine.setup(config), "");
    Json proxies = engine.call("getProxies");
    ASSERT_FALSE(proxies.is_null());
    EXPECT_TRUE(proxies["data"].contains("g"));
}
