/*
 * Runs the built engine as a separate process and checks its control protocol from outside: JSON
 * requests go in one per line, and replies matched by id and unasked pushes come back. The
 * EngineProcess harness starts the process, sends the requests, collects what returns and waits
 * for the exit. Where a test needs groups, listeners or providers, it sets up a configuration
 * first. Two kinds of failure are kept apart: a reply with code -1, and a reply with code 0 whose
 * data carries the error text. Tests share no engine, so their order does not matter.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace nuvora::engine;
using namespace nuvora::engine::test;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent directories and replaces an existing file. The stream is a temporary,
// so it is closed by the end of the statement and the engine can read the whole content right
// after.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

} // namespace

// The bad arguments cover a missing port, both values just outside 1 to 65535, text, a second
// argument and a negative number. Each must end the process with a failing exit code and a message
// that mentions the port.
TEST(EngineCommandLine, RejectsAnythingButOnePort) {
    for (const QStringList& args : {QStringList{}, QStringList{"0"}, QStringList{"65536"}, QStringList{"abc"},
                                    QStringList{"80", "81"}, QStringList{"-5"}}) {
        QProcess process;
        process.start(BRAMBLET_CORE_PATH, args);
        // Asserted rather than expected: without a finished process, the exit code and the error
        // output below would mean nothing.
        ASSERT_TRUE(process.waitForFinished(5000)) << args.join(' ').toStdString();
        EXPECT_NE(process.exitCode(), 0) << args.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains("port")) << args.join(' ').toStdString();
    }
    // Nobody listens on the port: a clear error, not a lingering process.
    QProcess process;
    process.start(BRAMBLET_CORE_PATH, {QString::number(freePort())});
    ASSERT_TRUE(process.waitForFinished(8000));
    EXPECT_NE(process.exitCode(), 0);
    EXPECT_TRUE(process.readAllStandardError().contains("cannot connect"));
}

// Closing the control connection is the normal way to stop the engine, so the exit code has to be
// 0 and not merely some exit within three seconds.
TEST(EngineControl, ExitsWhenTheControlConnectionCloses) {
    EngineProcess engine;
    ASSERT_TRUE(engine.connected());
    engine.closeControl();
    // Starts at -1 so that the check below cannot pass on a value that waitExit never filled in.
    int code = -1;
    EXPECT_TRUE(engine.waitExit(3000, &code));
    EXPECT_EQ(code, 0);
}

TEST(EngineControl, ExitsOnSigterm) {
    EngineProcess engine;
    ASSERT_TRUE(engine.connected());
    // A port of its own: the default 7890 may be held by a parallel run.
    ASSERT_EQ(engine.setup(Json::object()), "");
    // The listener has to be running before the signal is sent, so that the test covers a shutdown
    // with an open port.
    ASSERT_EQ(engine.call("startListener")["data"], true);
    engine.terminate();
    EXPECT_TRUE(engine.waitExit(3000));
}

// Walks through the methods in a fixed order against one engine, as later calls build on earlier
// ones: initClash comes first, the configuration is set before it is queried, and the listener is
// started before it is stopped.
TEST(EngineControl, EveryMethodAnswersWithItsReplyType) {
    // With false as the second argument the engine is not initialised yet, which the first
    // getIsInit confirms. The first case of the table then initialises it, and the same query in
    // the second case has to answer true.
    EngineProcess engine({}, false);
    ASSERT_TRUE(engine.connected());
    EXPECT_EQ(engine.call("getIsInit")["data"], false) << "before initClash";
    writeFile(fs::path(engine.home()) / "profiles" / "p.yaml", "mode: rule\nrules: [MATCH,DIRECT]\n");
    const std::string profile = engine.home() + "/profiles/p.yaml";
    Json setup = {
        {"config", {{"mixed-port", engine.mixedPort()}}}, {"selected-map", Json::object()}, {"test-url", ""}};
    Json update = {{"tun", {{"enable", false}}},
                   {"mixed-port", engine.mixedPort()},
                   {"allow-lan", false},
                   {"find-process-mode", "off"},
                   {"mode", "rule"},
                   {"log-level", "info"},
                   {"ipv6", false},
                   {"tcp-concurrent", true},
                   {"external-controller", ""},
                   {"unified-delay", true}};
    Json state = {{"vpn-props", Json::object()},
                  {"only-statistics-proxy", false},
                  {"current-profile-name", "p"},
                  {"bypass-domain", Json::array()}};
    // One call and the form its data must have. Under "empty" an empty text means success or
    // nothing found; "any" has no branch below, so for it only the method and the code are
    // checked.
    struct Case {
        std::string method;
        Json data;
        std::string kind; // bool, object, text, empty
    };
    std::vector<Case> cases{
        {"initClash", dumpJson(Json{{"home-dir", engine.home()}, {"version", 6}}), "bool"},
        {"getIsInit", nullptr, "bool"},
        {"forceGc", nullptr, "bool"},
        {"validateConfig", "mode: rule\n", "empty"},
        {"setupConfig", dumpJson(setup), "empty"},
        {"updateConfig", dumpJson(update), "empty"},
        {"getConfig", profile, "object"},
        {"getProxies", nullptr, "object"},
        {"changeProxy", dumpJson(Json{{"group-name", "GLOBAL"}, {"proxy-name", "DIRECT"}}), "empty"},
        {"getTraffic", nullptr, "traffic"},
        {"getTotalTraffic", nullptr, "traffic"},
        {"resetTraffic", nullptr, "any"},
        {"closeConnections", nullptr, "bool"},
        {"getExternalProviders", nullptr, "list"},
        {"getExternalProvider", "none", "empty"},
        {"startLog", nullptr, "any"},
        {"stopLog", nullptr, "bool"},
        {"startListener", nullptr, "bool"},
        {"stopListener", nullptr, "bool"},
        {"getMemory", nullptr, "decimal"},
        {"setState", dumpJson(state), "bool"},
    };
    for (const auto& c : cases) {
        Json reply = engine.call(c.method, c.data);
        // Stops the test at the first missing reply, since the checks below would otherwise look
        // into a null value.
        ASSERT_FALSE(reply.is_null()) << c.method << ": no reply";
        EXPECT_EQ(reply["method"], c.method);
        EXPECT_EQ(reply["code"], 0) << c.method << ": " << reply.dump();
        const Json& data = reply["data"];
        if (c.kind == "bool") {
            EXPECT_EQ(data, true) << c.method;
        } else if (c.kind == "object") {
            EXPECT_TRUE(data.is_object()) << c.method;
        } else if (c.kind == "empty") {
            EXPECT_EQ(data, "") << c.method << ": " << data.dump();
        } else if (c.kind == "traffic") {
            ASSERT_TRUE(data.is_string()) << c.method;
            // The traffic record arrives as JSON text inside a string, so it is parsed a second
            // time before its numbers can be checked. The provider list below is wrapped in the
            // same way.
            Json traffic = Json::parse(data.get<std::string>());
            EXPECT_TRUE(traffic["up"].is_number_integer() && traffic["down"].is_number_integer()) << c.method;
        } else if (c.kind == "list") {
            ASSERT_TRUE(data.is_string());
            EXPECT_TRUE(Json::parse(data.get<std::string>()).is_array());
        } else if (c.kind == "decimal") {
            ASSERT_TRUE(data.is_string());
            // The number is sent as decimal text. If it does not start with digits, stoll throws,
            // which also fails the test.
            EXPECT_GT(std::stoll(data.get<std::string>()), 0);
        }
    }
    // Names that this control connection does not serve, with a plainly unknown one at the end.
    // Each must still be answered with its own method name and a readable text, so that a caller
    // is not left waiting.
    for (const std::string method :
         {"shutdown", "asyncTestDelay", "getConnections", "resetConnections", "closeConnection",
          "updateGeoData", "updateExternalProvider", "sideLoadExternalProvider", "getCountryCode", "crash",
          "startTun", "stopTun", "getRunTime", "updateDns", "getAndroidVpnOptions", "getCurrentProfileName",
          "noSuchMethod"}) {
        Json reply = engine.call(method);
        EXPECT_EQ(reply["code"], -1) << method;
        EXPECT_EQ(reply["method"], method);
        EXPECT_TRUE(reply["data"].is_string() && !reply["data"].get<std::string>().empty()) << method;
    }
}

TEST(EngineControl, MalformedLinesGetAnErrorAndServingGoesOn) {
    EngineProcess engine;
    ASSERT_TRUE(engine.connected());
    // Sends plain text, an array, an empty line, a lone carriage return and bytes that are not
    // valid UTF-8. Between them stands an object with an id but no method, the one line here that
    // can be answered by id, and its reply must have code -1.
    engine.sendRaw("this is not json\n[1,2]\n\n\r\n{\"data\":null,\"id\":\"x1\"}\n\xff\xfe{\n");
    Json reply = engine.waitId("x1", 3000);
    EXPECT_EQ(reply["code"], -1);
    // CRLF line ends and a request split over two writes.
    engine.sendRaw("{\"method\":\"getIsInit\",\"data\":null,");
    // The pause lets the first half arrive by itself, so the engine has to keep an unfinished line
    // until the rest of it comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine.sendRaw("\"id\":\"split\"}\r\n{\"method\":\"forceGc\",\"data\":null,\"id\":\"crlf\"}\r\n");
    EXPECT_EQ(engine.waitId("split", 3000)["data"], true);
    EXPECT_EQ(engine.waitId("crlf", 3000)["data"], true);
    EXPECT_EQ(engine.callWith("setupConfig", Json::array())["data"].get<std::string>().substr(0, 12),
              "setupConfig:");
    // A broken record inside a well-formed request is a fault of the set-up and not of the call,
    // so the code stays 0.
    EXPECT_EQ(engine.call("setupConfig", "{broken")["code"], 0);
    EXPECT_EQ(engine.call("getIsInit")["data"], true);
    // The engine is ended before its error output is examined, so that everything it wrote is
    // there to be searched.
    engine.closeControl();
    ASSERT_TRUE(engine.waitExit(3000));
    EXPECT_NE(engine.standardError().find("malformed control line"), std::string::npos);
}

// Checks the nesting limit on both sides and far beyond it. The far case, 100000 levels, would
// exhaust the stack of a decoder that recurses once per level without a limit.
TEST(EngineControl, DeeplyNestedJsonIsRefusedBeforeDecoding) {
    EngineProcess engine;
    ASSERT_TRUE(engine.connected());
    // Opens and closes the given number of arrays: nested(2) is "[[]]".
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The request object is one level: its data may nest 511 more.
    engine.sendRaw("{\"method\":\"setState\",\"id\":\"deep\",\"data\":" + nested(100000) + "}\n");
    // The request object adds one level, so 512 arrays make 513 and are refused, while the 511 on
    // the next line make exactly 512 and pass.
    engine.sendRaw("{\"method\":\"setState\",\"id\":\"over\",\"data\":" + nested(512) + "}\n");
    engine.sendRaw("{\"method\":\"setState\",\"id\":\"edge\",\"data\":" + nested(511) + "}\n");
    // The accepted request was sent last, so by the time its answer is here the two before it have
    // been read, and a short wait is enough to show that they stay unanswered.
    Json edge = engine.waitId("edge", 3000);
    EXPECT_EQ(edge["data"], false) << "512 levels are decoded and answered";
    EXPECT_EQ(engine.call("getIsInit")["data"], true);
    // A refused line is not decoded, so its id is unknown and no reply can be matched to it. The
    // refusal shows only in the error output.
    EXPECT_TRUE(engine.waitId("deep", 100).is_null());
    EXPECT_TRUE(engine.waitId("over", 100).is_null());
    // The same bound holds for a record passed as JSON text.
    Json reply = engine.call("setupConfig", "{\"config\":" + nested(100000) + "}");
    // Here the request itself is shallow and only the text within it is deep. The id is therefore
    // known, and the fault comes back in the reply.
    EXPECT_NE(reply["data"].get<std::string>().find("nested deeper than 512"), std::string::npos) << reply;
    EXPECT_EQ(engine.call("getIsInit")["data"], true);
    engine.closeControl();
    ASSERT_TRUE(engine.waitExit(3000));
    EXPECT_NE(engine.standardError().find("nested deeper than 512 levels"), std::string::npos);
}

// Sets up one group of each type over two proxies, then checks how they are reported, how a choice
// is changed and what a new set-up does to it.
TEST(EngineControl, GetProxiesReportsGroupsMembersAndGlobal) {
    EngineProcess engine;
    Json config = {
        {"proxies",
         {{{"name", "up"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1080}},
          {{"name", "far"}, {"type", "vmess"}, {"server", "127.0.0.1"}, {"port", 443}}}},
        {"proxy-groups",
         {{{"name", "0Proxy"}, {"type", "select"}, {"proxies", {"up", "DIRECT"}}, {"icon", "i.png"}},
          {{"name", "auto"},
           {"type", "url-test"},
           {"proxies", {"up", "far"}},
           {"hidden", true},
           {"url", "http://127.0.0.1:1/t"}},
          {{"name", "fb"}, {"type", "fallback"}, {"proxies", {"far"}}},
          {{"name", "lb"}, {"type", "load-balance"}, {"proxies", {"up"}}},
          {{"name", "chain"}, {"type", "relay"}, {"proxies", {"up", "far"}}}}},
        {"rule", {"MATCH,0Proxy"}}};
    // The selected map chooses DIRECT although "up" is listed first, so the "now" checked below
    // can only come from the map. The last argument is the general test address, which a group
    // without a url of its own reports.
    ASSERT_EQ(engine.setup(config, {{"0Proxy", "DIRECT"}}, "http://127.0.0.1:9/gen"), "");
    Json proxies = engine.call("getProxies")["data"];
    ASSERT_TRUE(proxies.is_object());
    EXPECT_EQ(proxies["0Proxy"],
              Json::parse(R"({"name":"0Proxy","type":"Selector","all":["up","DIRECT"],"now":"DIRECT",
                             "hidden":false,"testUrl":"http://127.0.0.1:9/gen","icon":"i.png"})"));
    EXPECT_EQ(proxies["auto"]["type"], "URLTest");
    EXPECT_EQ(proxies["auto"]["hidden"], true);
    // This group has its own url, and that takes precedence over the general one.
    EXPECT_EQ(proxies["auto"]["testUrl"], "http://127.0.0.1:1/t");
    EXPECT_EQ(proxies["fb"]["type"], "Fallback");
    EXPECT_EQ(proxies["lb"]["type"], "LoadBalance");
    EXPECT_EQ(proxies["chain"]["type"], "Relay");
    EXPECT_EQ(proxies["up"]["type"], "Socks5");
    EXPECT_EQ(proxies["far"]["type"], "Vmess");
    EXPECT_EQ(proxies["DIRECT"]["type"], "Direct");
    Json global = proxies["GLOBAL"];
    EXPECT_EQ(global["type"], "Selector");
    // The order matters: groups as configured, then the proxies, then the two built-in ones. With
    // no choice made, GLOBAL stands on its first member, 0Proxy.
    EXPECT_EQ(global["all"],
              Json::parse(R"(["0Proxy","auto","fb","lb","chain","up","far","DIRECT","REJECT"])"));
    EXPECT_EQ(global["now"], "0Proxy");

    EXPECT_EQ(engine.callWith("changeProxy", {{"group-name", "0Proxy"}, {"proxy-name", "up"}})["data"], "");
    EXPECT_EQ(engine.call("getProxies")["data"]["0Proxy"]["now"], "up");
    // Three refusals with different causes: "far" exists but is not a member of 0Proxy, "nope" is
    // no group at all, and "auto" is a url-test group, which takes no manual choice even of its
    // own member "up".
    for (const auto& [group, proxy] : std::vector<std::pair<std::string, std::string>>{
             {"0Proxy", "far"}, {"nope", "up"}, {"auto", "up"}}) {
        Json reply = engine.callWith("changeProxy", {{"group-name", group}, {"proxy-name", proxy}});
        EXPECT_NE(reply["data"], "") << group << "/" << proxy;
    }
    EXPECT_EQ(engine.callWith("changeProxy", {{"group-name", "GLOBAL"}, {"proxy-name", "lb"}})["data"], "");
    EXPECT_EQ(engine.call("getProxies")["data"]["GLOBAL"]["now"], "lb");

    // A new set-up takes the choices of its selected map.
    ASSERT_EQ(engine.setup(config, {{"0Proxy", "up"}}), "");
    EXPECT_EQ(engine.call("getProxies")["data"]["0Proxy"]["now"], "up");
    // The empty configuration is valid: nothing but DIRECT, REJECT and GLOBAL.
    ASSERT_EQ(engine.setup(Json::object()), "");
    EXPECT_EQ(engine.call("getProxies")["data"]["GLOBAL"]["all"], Json::parse(R"(["DIRECT","REJECT"])"));
}

// Each text is checked without being set up. The expected error is only a part of the message, so
// the wording around it may change; an empty one means that the text is valid and the reply must
// be empty too.
TEST(EngineControl, ValidateConfigNamesTheFault) {
    EngineProcess engine;
    struct Case {
        std::string text;
        std::string error;
    };
    std::vector<Case> cases{
        {"proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\nrules:\n  - MATCH,a\n", ""},
        {"proxies: [{name: a, type: socks5, server: h, port: 99999}]", "proxy a"},
        {"proxy-groups: [{name: g, type: select, proxies: [missing]}]", "unknown member missing"},
        {"rules: [\"DOMAIN,a.b,elsewhere\"]", "unknown target elsewhere"},
        {"rules: [\"SOMETHING,a,DIRECT\"]", "unsupported rule type"},
        {"a: [unclosed", "yaml"},
        {"- just\n- a list\n", "mapping"},
    };
    for (const auto& c : cases) {
        Json reply = engine.call("validateConfig", c.text);
        ASSERT_TRUE(reply["data"].is_string()) << c.text;
        std::string error = reply["data"].get<std::string>();
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.text;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
        }
    }
}

// Covers two things: the profile comes back with typed values and merged keys, and a path is
// judged by where it really leads.
TEST(EngineControl, GetConfigTypesTheProfileAndRefusesPathsOutsideHome) {
    EngineProcess engine;
    const fs::path home = engine.home();
    writeFile(home / "profiles" / "a.yaml",
              "mixed-port: 7890\nallow-lan: false\nmode: Rule\nport: 0x1F90\nname: '123'\nratio: 0.5\n"
              "base: &b {type: socks5, server: 127.0.0.1, port: 1080, udp: true}\n"
              "proxies:\n  - <<: *b\n    name: one\n  - <<: *b\n    name: two\n    port: 1081\n"
              "rules:\n  - MATCH,DIRECT\n");
    Json reply = engine.call("getConfig", (home / "profiles" / "a.yaml").string());
    ASSERT_EQ(reply["code"], 0) << reply.dump();
    Json config = reply["data"];
    EXPECT_EQ(config["mixed-port"], 7890);
    EXPECT_EQ(config["allow-lan"], false);
    // The file has 0x1F90, which is 4096 + 3840 + 144 = 8080, and it must arrive as a number. The
    // quoted '123' below has to stay a text.
    EXPECT_EQ(config["port"], 8080);
    EXPECT_EQ(config["name"], "123");
    EXPECT_EQ(config["ratio"], 0.5);
    // Converted to nlohmann::json, which sorts its keys, so the comparison does not depend on
    // where the merge placed them.
    EXPECT_EQ(nlohmann::json(config["proxies"][0]),
              nlohmann::json::parse(
                  R"({"type":"socks5","server":"127.0.0.1","port":1080,"udp":true,"name":"one"})"));
    // The entry's own port wins over the 1080 that it merges from the anchor.
    EXPECT_EQ(config["proxies"][1]["port"], 1081);
    // The list is written as "rules" in the profile but is returned under "rule", the key that the
    // set-up configurations in these tests use.
    EXPECT_FALSE(config.contains("rules"));
    EXPECT_EQ(config["rule"], Json::parse(R"(["MATCH,DIRECT"])"));

    const fs::path outside = fs::path(engine.home()).parent_path() / "outside-home";
    // The file really exists, so a refusal cannot be mistaken for a missing file.
    writeFile(outside / "secret.yaml", "mode: rule\n");
    // Through this link the path lies inside home by its text but outside once it is resolved. The
    // first path in the loop leaves home by ".." instead, and the last two are outside from the
    // start.
    fs::create_symlink(outside, home / "profiles" / "link");
    for (const std::string& path :
         {(home / "profiles" / ".." / ".." / "outside-home" / "secret.yaml").string(),
          (home / "profiles" / "link" / "secret.yaml").string(), (outside / "secret.yaml").string(),
          std::string("/etc/hostname")}) {
        Json refused = engine.call("getConfig", path);
        EXPECT_EQ(refused["code"], -1) << path;
        EXPECT_NE(refused["data"].get<std::string>().find("outside the home directory"), std::string::npos)
            << refused["data"];
    }
    // A missing file inside home also fails with code -1 and a text, though its message is left
    // open here.
    Json missing = engine.call("getConfig", (home / "profiles" / "none.yaml").string());
    EXPECT_EQ(missing["code"], -1);
    EXPECT_TRUE(missing["data"].is_string());
}

// Drives the same request through the proxy again and again and looks at whether a log push
// follows: none before startLog, one at level info, none at level error and none after stopLog.
TEST(EngineControl, LogPushesFollowStartStopAndLevel) {
    HttpOrigin origin;
    EngineProcess engine({loopbackPorts({origin.port()})});
    ASSERT_EQ(engine.setup({{"log-level", "info"}}), "");
    ASSERT_EQ(engine.call("startListener")["data"], true);
    // Each fetch has to return the origin's body, so silence in the log cannot come from a request
    // that never got through.
    auto fetch = [&] {
        return curl({"-x", QString("http://127.0.0.1:%1").arg(engine.mixedPort()),
                     QString::fromStdString(origin.url())})
            .body;
    };
    ASSERT_EQ(fetch(), "origin");
    EXPECT_FALSE(engine.waitPush(
        "log", [](const Json&) { return true; }, 300))
        << "logging not started";
    engine.call("startLog");
    ASSERT_EQ(fetch(), "origin");
    // The match requires "[TCP]" at position 0, so a line that only mentions it further on does
    // not count.
    auto line = engine.waitPush(
        "log", [](const Json& d) { return d["Payload"].get<std::string>().find("[TCP]") == 0; });
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["LogLevel"], "info");
    // Raising the level hides info lines.
    ASSERT_EQ(engine.callWith("updateConfig", {{"log-level", "error"}})["data"], "");
    // Drops the pushes left from the earlier fetches; one of them would otherwise satisfy the wait
    // below.
    engine.clearPushes();
    ASSERT_EQ(fetch(), "origin");
    EXPECT_FALSE(engine.waitPush(
        "log", [](const Json&) { return true; }, 300));
    // The level is opened up to debug first, so that the silence which follows is due to stopLog
    // and not to the level.
    ASSERT_EQ(engine.callWith("updateConfig", {{"log-level", "debug"}})["data"], "");
    engine.call("stopLog");
    ASSERT_EQ(fetch(), "origin");
    EXPECT_FALSE(engine.waitPush(
        "log", [](const Json&) { return true; }, 300));
}

// Loads one provider over HTTP and one from a file, checks how they are reported, and then tries
// to make a provider write outside home.
TEST(EngineControl, ProvidersAreLoadedReportedAndPushed) {
    EngineProcess engine;
    HttpOrigin origin;
    const fs::path home = engine.home();
    // The last text carries the subscription figures. They come back below as the numbers 5, 6,
    // 100 and 1700000000 in subscription-info.
    origin.serve("/sub",
                 "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: 1}\n"
                 "  - {name: p2, type: http, server: 127.0.0.1, port: 2}\n",
                 "upload=5; download=6; total=100; expire=1700000000");
    writeFile(home / "local.yaml", "proxies:\n  - {name: f1, type: socks5, server: 127.0.0.1, port: 3}\n");
    const std::string downloadPath = (home / "profiles" / "providers" / "x" / "proxies" / "abc").string();
    Json config = {{"proxy-providers",
                    {{"remote",
                      {{"type", "http"},
                       {"url", origin.url("127.0.0.1", "/sub")},
                       {"path", downloadPath},
                       {"interval", 3600}}},
                     {"local", {{"type", "file"}, {"path", (home / "local.yaml").string()}}}}},
                   {"proxy-groups", {{{"name", "g"}, {"type", "select"}, {"use", {"remote", "local"}}}}},
                   {"rule", {"MATCH,g"}}};
    ASSERT_EQ(engine.setup(config), "");
    // Both pushes are awaited before the group is read, as its members are known only once the
    // providers have loaded.
    EXPECT_TRUE(engine.waitPush("loaded", [](const Json& d) { return d == "local"; }));
    EXPECT_TRUE(engine.waitPush("loaded", [](const Json& d) { return d == "remote"; }));
    // The test never creates this file or its directories, so their presence shows that the
    // download was stored.
    EXPECT_TRUE(fs::exists(downloadPath));
    Json group = engine.call("getProxies")["data"]["g"];
    // Members follow the order of "use", with remote before local, and not the order in which the
    // providers happened to finish.
    EXPECT_EQ(group["all"], Json::parse(R"(["p1","p2","f1"])"));

    Json list = Json::parse(engine.call("getExternalProviders")["data"].get<std::string>());
    ASSERT_EQ(list.size(), 2u);
    // The reply holds a JSON text and has to be parsed again. An unknown name gives an empty text
    // instead, as checked further down.
    Json remote = Json::parse(engine.call("getExternalProvider", "remote")["data"].get<std::string>());
    EXPECT_EQ(remote["name"], "remote");
    EXPECT_EQ(remote["type"], "Proxy");
    EXPECT_EQ(remote["vehicle-type"], "HTTP");
    EXPECT_EQ(remote["count"], 2);
    EXPECT_EQ(remote["isUpdating"], false);
    EXPECT_EQ(remote["subscription-info"],
              Json::parse(R"({"Upload":5,"Download":6,"Total":100,"Expire":1700000000})"));
    EXPECT_TRUE(remote["update-at"].is_string());
    EXPECT_EQ(engine.call("getExternalProvider", "nope")["data"], "");

    // Provider paths outside home are never written.
    const fs::path outside = home.parent_path() / "outside-provider.yaml";
    Json escape = {{"proxy-providers",
                    {{"bad",
                      {{"type", "http"},
                       {"url", origin.url("127.0.0.1", "/sub")},
                       {"path", (home / ".." / "outside-provider.yaml").string()}}}}}};
    // Logging is switched on before the set-up, because the refusal is reported only as a log line
    // while setup itself still answers with no error.
    engine.call("startLog");
    ASSERT_EQ(engine.setup(escape), "");
    EXPECT_TRUE(engine.waitPush("log", [](const Json& d) {
        return d["Payload"].get<std::string>().find("outside the home directory") != std::string::npos;
    }));
    EXPECT_FALSE(fs::exists(outside));
}

// The first member of the group points to a port where nothing listens, and the second is DIRECT.
// One check must therefore fail and the other succeed against the local origin.
TEST(EngineControl, HealthChecksPushDelays) {
    EngineProcess engine;
    HttpOrigin origin;
    Json config = {
        {"proxies", {{{"name", "dead"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", freePort()}}}},
        {"proxy-groups",
         {{{"name", "auto"},
           {"type", "fallback"},
           {"proxies", {"dead", "DIRECT"}},
           {"url", origin.url("127.0.0.1", "/generate_204")},
           {"interval", 1}}}},
        {"rule", {"MATCH,auto"}}};
    ASSERT_EQ(engine.setup(config), "");
    auto direct = engine.waitPush("delay", [](const Json& d) { return d["name"] == "DIRECT"; });
    ASSERT_TRUE(direct);
    EXPECT_EQ((*direct)["url"], origin.url("127.0.0.1", "/generate_204"));
    // A delay that was measured is above zero, which keeps it apart from the -1 that the dead
    // member reports.
    EXPECT_GT((*direct)["value"].get<int>(), 0);
    auto dead = engine.waitPush("delay", [](const Json& d) { return d["name"] == "dead"; });
    ASSERT_TRUE(dead);
    EXPECT_EQ((*dead)["value"], -1);
    // The failed member is skipped by the fallback group; checks repeat at the interval.
    EXPECT_EQ(engine.call("getProxies")["data"]["auto"]["now"], "DIRECT");
    EXPECT_TRUE(engine.waitPush(
        "delay", [](const Json& d) { return d["name"] == "DIRECT"; }, 3000));
}

// The faults are switched on through environment variables given at the start, each bound to named
// methods, so the calls that are not named must go on working as usual.
TEST(EngineFaultHooks, MisbehaveOnRequest) {
    EngineProcess engine({"NUVORA_ENGINE_FAULT_DELAY=getMemory=600", "NUVORA_ENGINE_FAULT_DROP=getTraffic",
                          "NUVORA_ENGINE_FAULT_WRONG_TYPE=getIsInit,getTotalTraffic",
                          "NUVORA_ENGINE_FAULT_SPLIT=getProxies", "NUVORA_ENGINE_FAULT_PENDING_PUSH=forceGc",
                          "NUVORA_ENGINE_FAULT_STDERR=engine says hello"});
    ASSERT_TRUE(engine.connected());
    // Taken before the request is sent, so the measured time cannot come out shorter than the
    // delay itself. The bound of 550 leaves some room below the 600 that was asked for.
    auto start = std::chrono::steady_clock::now();
    engine.sendRaw("{\"method\":\"getMemory\",\"data\":null,\"id\":\"slow\"}\n");
    // A later request overtakes the delayed one.
    EXPECT_TRUE(engine.call("stopLog")["data"].is_boolean());
    Json slow = engine.waitId("slow", 3000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
    EXPECT_TRUE(slow["data"].is_string());
    // The reply is dropped, so the call has to run into its own time limit of 800 and return null.
    EXPECT_TRUE(engine.call("getTraffic", nullptr, 800).is_null());
    EXPECT_EQ(engine.call("getIsInit")["data"], "wrong type");
    // The wrong type depends on the method: the boolean of getIsInit turns into a text, and the
    // text of getTotalTraffic into a number.
    EXPECT_EQ(engine.call("getTotalTraffic")["data"], 42);
    EXPECT_TRUE(engine.call("getProxies")["data"].is_object());
    // What comes back for this call is a log message in place of the usual reply, which is why its
    // method differs from the one requested.
    Json push = engine.call("forceGc");
    EXPECT_EQ(push["method"], "message");
    EXPECT_EQ(push["data"]["type"], "log");
    engine.closeControl();
    ASSERT_TRUE(engine.waitExit(3000));
    EXPECT_NE(engine.standardError().find("engine says hello"), std::string::npos);
}
