/*
 * Tests the code that turns outside text into checked values: YAML and JSON, rule lines, networks,
 * a whole config, the port argument, fault hook settings and paths under a home directory. Many of
 * the tests walk a table that puts an input beside the value or the part of the message it must
 * give. Failure shows in three ways: parseYaml and parseJson throw, parseRule, parseConfig and the
 * readers return a result that carries a message, and HomeDir and parsePortArgument fill an error
 * text. The tests share no state, and the home test works in a temporary directory.
 */
#include "core/config.h"
#include "core/fault_hooks.h"
#include "core/home_dir.h"
#include "core/json.h"
#include "core/json_readers.h"
#include "core/program.h"
#include "core/yaml_json.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>

using namespace nuvora::engine;

TEST(EngineYaml, PlainScalarsFollowTheCoreSchemaAndQuotedStayTexts) {
    Json doc = parseYaml("a: 1\nb: '1'\nc: 0x1f\nd: 0o17\ne: 1.5\nf: true\ng: False\nh: ~\ni:\nj: \"true\"\n"
                         "k: yes\nl: -42\nm: 1e3\nn: !!str 7\no: 12:30\np: .inf\n");
    EXPECT_EQ(doc["a"], 1);
    EXPECT_EQ(doc["b"], "1");
    EXPECT_EQ(doc["c"], 31);
    EXPECT_EQ(doc["d"], 15);
    EXPECT_EQ(doc["e"], 1.5);
    EXPECT_EQ(doc["f"], true);
    EXPECT_EQ(doc["g"], false);
    EXPECT_TRUE(doc["h"].is_null());
    EXPECT_TRUE(doc["i"].is_null());
    EXPECT_EQ(doc["j"], "true");
    EXPECT_EQ(doc["k"], "yes"); // core schema: only true/false are booleans
    EXPECT_EQ(doc["l"], -42);
    EXPECT_EQ(doc["m"], 1000.0);
    EXPECT_EQ(doc["n"], "7");
    // YAML 1.1 would read this in base 60 as 750; the core schema leaves it a text.
    EXPECT_EQ(doc["o"], "12:30");
    EXPECT_EQ(doc["p"], ".inf");
    EXPECT_EQ(dumpJson(doc).substr(0, 9), "{\"a\":1,\"b");
}

TEST(EngineYaml, AnchorsAliasesAndMergeKeys) {
    // Keys written in a map win over merged ones: one keeps port 2000 although its merge comes
    // first. In two, a list of maps is merged, which brings tls from extra and port 1080 from
    // base.
    Json doc = parseYaml("base: &base {type: socks5, port: 1080, udp: true}\n"
                         "extra: &extra {tls: false}\n"
                         "one:\n  <<: *base\n  name: one\n  port: 2000\n"
                         "two:\n  <<: [*extra, *base]\n  name: two\n"
                         "list: &l [1, 2]\ncopy: *l\n");
    // Plain nlohmann::json sorts its keys, so the comparison ignores the order in which merged and
    // own keys were put in.
    EXPECT_EQ(nlohmann::json(doc["one"]),
              nlohmann::json::parse(R"({"type":"socks5","port":2000,"udp":true,"name":"one"})"));
    EXPECT_EQ(doc["two"]["tls"], false);
    EXPECT_EQ(doc["two"]["port"], 1080);
    EXPECT_FALSE(doc["two"].contains("<<"));
    EXPECT_EQ(doc["copy"], Json::parse("[1,2]"));
}

TEST(EngineYaml, MalformedTextFailsWithAMessage) {
    EXPECT_THROW(parseYaml("a: [1, 2\nb: }"), std::runtime_error);
    EXPECT_THROW(parseYaml("a:\n  <<: 5\n"), std::runtime_error);
    // Aliases that nest ten times over would expand to 10^9 nodes.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 9; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
        // Nine more aliases after the first make ten per level, so a1 stands for 100 texts and a2
        // for 1000, while the source grows by one short line each time. The parser must throw
        // without building that tree.
        for (int j = 0; j < 9; ++j) {
            bomb += ", " + prev;
        }
        bomb += "]\n";
    }
    EXPECT_THROW(parseYaml(bomb), std::runtime_error);
}

TEST(EngineRules, ParsesAndChecksRuleLines) {
    struct Case {
        std::string line;
        bool ok;
        std::string error;
    };
    // MATCH has no payload, so its second field is the target. The commas inside the brackets of
    // the AND line must not split it into fields. An IPv4 prefix ends at 32 and a port at 65535,
    // which rules out /33 and 70000.
    std::vector<Case> cases{
        {"DOMAIN-SUFFIX,example.com,DIRECT", true, ""},
        {"IP-CIDR,10.0.0.0/8,REJECT,no-resolve", true, ""},
        {"IP-CIDR6,fd00::/8,DIRECT", true, ""},
        {"DST-PORT,80/443/8000-8100,DIRECT", true, ""},
        {"MATCH,DIRECT", true, ""},
        {"GEOIP,CN,DIRECT", true, ""},
        {"AND,((DOMAIN,a.b),(DST-PORT,80)),DIRECT", true, ""},
        {"IP-CIDR,10.0.0.0/33,DIRECT", false, "invalid network"},
        {"DST-PORT,70000,DIRECT", false, "invalid port"},
        {"DOMAIN-SUFFIX,example.com", false, "missing target"},
        {"URL-REGEX,x,DIRECT", false, "unsupported rule type"},
        {"DOMAIN,a.b,DIRECT,bogus", false, "unknown option"},
    };
    for (const auto& c : cases) {
        auto rule = parseRule(c.line, true);
        EXPECT_EQ(rule.isSuccess(), c.ok) << c.line;
        if (!c.ok) {
            EXPECT_NE(rule.message.find(c.error), std::string::npos) << c.line << ": " << rule.message;
        }
    }
}

TEST(EngineRules, CidrContainment) {
    auto v4 = Cidr::parse("192.168.0.0/16");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->contains("192.168.7.1"));
    EXPECT_TRUE(v4->contains("::ffff:192.168.7.1"));
    EXPECT_FALSE(v4->contains("192.169.0.1"));
    EXPECT_FALSE(v4->contains("fd00::1"));
    auto odd = Cidr::parse("10.0.0.128/25");
    EXPECT_TRUE(odd->contains("10.0.0.200"));
    EXPECT_FALSE(odd->contains("10.0.0.127"));
    auto v6 = Cidr::parse("fd00::/8");
    EXPECT_TRUE(v6->contains("fd12::1"));
    EXPECT_FALSE(v6->contains("fe80::1"));
    EXPECT_FALSE(Cidr::parse("300.1.1.1/8"));
}

TEST(EngineConfigCheck, NamesTheFirstFault) {
    struct Case {
        std::string yaml;
        std::string error; // empty: valid
    };
    // An empty document is valid, and DIRECT needs no definition to be a group member. In the loop
    // case g and h contain each other, so both names are known and only following the members
    // shows the fault.
    std::vector<Case> cases{
        {"{}", ""},
        {"proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1080}]\n"
         "proxy-groups: [{name: g, type: select, proxies: [a, DIRECT]}]\nrules: ['MATCH,g']",
         ""},
        {"proxies: [{name: a, type: vmess, server: h, port: 443, uuid: x}]", ""},
        {"proxies: [{name: a, type: warp, server: h, port: 1}]", "unsupported proxy type warp"},
        {"proxies: [{name: a, type: socks5, server: h, port: 0}]", "\"port\" must be between 1 and 65535"},
        {"proxies: [{name: a, type: socks5, port: 1}]", "proxy a: missing \"server\""},
        {"proxies: [{type: socks5, server: h, port: 1}]", "missing \"name\""},
        {"proxies: [{name: a, type: http, server: h, port: 1}, {name: a, type: http, server: h, port: 2}]",
         "used twice"},
        {"proxy-groups: [{name: g, type: selector, proxies: [DIRECT]}]", "unsupported group type selector"},
        {"proxy-groups: [{name: g, type: select, proxies: [nope]}]", "unknown member nope"},
        {"proxy-groups: [{name: g, type: select}]", "needs \"proxies\" or \"use\""},
        {"proxy-groups: [{name: g, type: select, proxies: [h]}, {name: h, type: select, proxies: [g]}]",
         "loop"},
        {"rules: [\"MATCH,nowhere\"]", "unknown target nowhere"},
        {"rules: [\"DOMAIN-SUFFIX,x\"]", "missing target"},
        {"rules: \"MATCH,DIRECT\"", "\"rules\" must be a list"},
        {"mode: sideways", "invalid mode sideways"},
        {"hosts: {a.test: 5}", "must be a text or a list"},
        {"proxy-providers: {p: {type: http, url: ftp://x/y}}", "must be an http or https address"},
    };
    for (const auto& c : cases) {
        auto config = parseConfig(parseYaml(c.yaml), "rules");
        // An empty error marks a valid config. It needs its own branch, because searching a
        // message for an empty text always succeeds.
        if (c.error.empty()) {
            EXPECT_TRUE(config.isSuccess()) << c.yaml << ": " << config.message;
        } else {
            EXPECT_FALSE(config.isSuccess()) << c.yaml;
            EXPECT_NE(config.message.find(c.error), std::string::npos) << c.yaml << ": " << config.message;
        }
    }
}

TEST(EngineReaders, MembersReadAsValueOrNamedFault) {
    const Json record = Json::parse(R"({"t":"x","n":7,"f":2.9,"d":"42","long":"123456789012","b":true,
                                        "nul":null,"list":["a","b"],"mixed":["a",1],"obj":{}})");
    EXPECT_EQ(*readText(record, "t", "w"), "x");
    EXPECT_EQ(*readText(record, "n", "w"), "7") << "numbers read in their JSON form";
    EXPECT_EQ(*readText(record, "nul", "w"), "") << "null is missing";
    EXPECT_EQ(readText(record, "obj", "w").message, "w: \"obj\" must be a text");
    EXPECT_EQ(readRequiredText(record, "absent", "w").message, "w: missing \"absent\"");
    EXPECT_EQ(*readInt(record, "absent", 5, "w"), 5);
    // The fraction is cut off, not rounded: 2.9 gives 2.
    EXPECT_EQ(*readInt(record, "f", 0, "w"), 2);
    EXPECT_EQ(*readInt(record, "d", 0, "w"), 42);
    // A text of digits is accepted only if the value fits: 123456789012 is beyond the 2147483647
    // of a 32-bit int and becomes an error, not a wrapped number.
    EXPECT_EQ(readInt(record, "long", 0, "w").message, "w: \"long\" must be a number");
    EXPECT_EQ(*readBool(record, "b", false, "w"), true);
    EXPECT_TRUE(readBool(record, "t", false, "w").isError());
    EXPECT_EQ(*readTextList(record, "list", "w"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(readTextList(record, "absent", "w")->empty());
    EXPECT_EQ(readTextList(record, "mixed", "w").message, "w: every entry of \"mixed\" must be a text");
    EXPECT_EQ(readJson("[1,").isError(), true);
    EXPECT_EQ(readYaml("a: [1, 2\nb: }").message.substr(0, 5), "yaml:");
}

TEST(EngineHome, PathsMustResolveInsideHome) {
    QTemporaryDir root;
    namespace fs = std::filesystem;
    const fs::path base = root.path().toStdString();
    fs::create_directories(base / "home" / "profiles");
    fs::create_directories(base / "outside");
    // One link leads out of home and the other to a folder within it. A check on the path's text
    // would treat them alike, so resolve has to follow links.
    fs::create_symlink(base / "outside", base / "home" / "escape");
    fs::create_symlink(base / "home" / "profiles", base / "home" / "alias");
    HomeDir home;
    std::string error;
    EXPECT_FALSE(home.resolve("profiles/a.yaml", error)) << "no home yet";
    ASSERT_TRUE(home.set((base / "home").string(), error)) << error;
    // The temporary folder may itself lie behind a link, so the expected paths are built on the
    // canonical form.
    const std::string canonicalHome = fs::canonical(base / "home").string();

    EXPECT_EQ(home.resolve("profiles/a.yaml", error).value_or(""), canonicalHome + "/profiles/a.yaml");
    EXPECT_EQ(home.resolve(canonicalHome + "/alias/a.yaml", error).value_or(""),
              canonicalHome + "/profiles/a.yaml");
    EXPECT_TRUE(home.resolve("new/deeper/file.yaml", error));
    // The ways out of home are dots at the start or in the middle, a link, and absolute paths. A
    // single dot names home itself and is refused too, as is an empty path.
    for (const std::string& bad : {std::string("../outside/a.yaml"), std::string("profiles/../../outside/x"),
                                   std::string("escape/a.yaml"), (base / "outside" / "a.yaml").string(),
                                   std::string("/etc/passwd"), std::string("."), std::string("")}) {
        // Without this, an error left from an earlier path would satisfy the check below.
        error.clear();
        EXPECT_FALSE(home.resolve(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    EXPECT_TRUE(home.writeFile("providers/p/list.yaml", "proxies: []\n", error)) << error;
    EXPECT_EQ(home.readFile("providers/p/list.yaml", error).value_or(""), "proxies: []\n");
    EXPECT_FALSE(home.writeFile("escape/list.yaml", "x", error));
    EXPECT_FALSE(fs::exists(base / "outside" / "list.yaml"));
}

TEST(EngineProgram, PortArgument) {
    struct Case {
        std::vector<std::string> args;
        int port; // 0: rejected
    };
    // Only plain digits from 1 to 65535 pass. Readers such as atoi would take +80, 80x and a
    // leading blank as 80, so the whole text has to be checked. A second argument is refused even
    // when both are valid ports.
    std::vector<Case> cases{{{"1"}, 1},     {{"65535"}, 65535}, {{"8080"}, 8080}, {{}, 0},      {{"0"}, 0},
                            {{"65536"}, 0}, {{"-1"}, 0},        {{"+80"}, 0},     {{"80x"}, 0}, {{" 80"}, 0},
                            {{""}, 0},      {{"80", "81"}, 0},  {{"999999"}, 0}};
    for (const auto& c : cases) {
        std::vector<std::string> storage{"BrambletCore"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : storage) {
            // The pointers lead into storage, so it must be complete before this loop; growing it
            // afterwards could move the texts.
            argv.push_back(s.data());
        }
        std::string error;
        auto port = parsePortArgument(static_cast<int>(argv.size()), argv.data(), error);
        EXPECT_EQ(port.value_or(0), c.port) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(error.empty(), c.port != 0);
    }
}

TEST(EngineFaultHooks, ParsesHookValues) {
    auto hooks =
        FaultHooks::parse({{"NUVORA_ENGINE_FAULT_DELAY", "getProxies=300,bad,setState=x"},
                           {"NUVORA_ENGINE_FAULT_DROP", "getIsInit,getTraffic"},
                           {"NUVORA_ENGINE_FAULT_SPLIT", "*"},
                           {"NUVORA_ENGINE_FAULT_LOOPBACK_PORTS", "8080,,0,65536,80x,-1,443,99999"}});
    EXPECT_EQ(hooks.delayMs, (std::map<std::string, int>{{"getProxies", 300}}));
    EXPECT_EQ(hooks.drop, (std::set<std::string>{"getIsInit", "getTraffic"}));
    EXPECT_TRUE(hooks.splits("anything"));
    // Eight entries give two ports: the empty one, 0, -1, 80x and those above 65535 drop out.
    EXPECT_EQ(hooks.loopbackPorts, (std::set<int>{443, 8080}));
    EXPECT_FALSE(FaultHooks::parse({}).any());
    EXPECT_TRUE(FaultHooks::parse({{"NUVORA_ENGINE_FAULT_LOOPBACK_PORTS", "1"}}).any());
}

TEST(EngineJson, DepthIsCountedOutsideStrings) {
    struct Case {
        std::string text;
        size_t limit;
        bool within;
    };
    // Depth is the deepest nesting, not the number of brackets: {"a":[{"b":{}}]} goes 1, 2, 3, 4,
    // while the siblings in [[], [], {"x": []}] reach only 3. The last two texts hold two arrays
    // side by side, so the counter reads brackets and does not ask for one valid document.
    const std::vector<Case> cases{
        {"1", 0, true},
        {"[]", 0, false},
        {"[[]]", 2, true},
        {"[[]]", 1, false},
        {R"({"a":[{"b":{}}]})", 4, true},
        {R"({"a":[{"b":{}}]})", 3, false},
        {R"([[], [], {"x": []}])", 3, true},
        {R"(["[[[[{{{{", "]]]]"])", 1, true},  // brackets inside strings do not count
        {R"(["\"[[[", "\\", [[]]])", 3, true}, // escaped quote and backslash keep the string state
        {R"(["\\"], [[[]]])", 3, true},
        {R"(["\\"], [[[]]])", 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonDepthWithin(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
    }
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Too much depth throws std::runtime_error, while broken syntax throws Json::parse_error,
    // which is not derived from it. A caller that catches only one of them misses the other.
    EXPECT_THROW(parseJson(deep), std::runtime_error);
    EXPECT_TRUE(parseJson(std::string(512, '[') + std::string(512, ']')).is_array());
    EXPECT_THROW(parseJson("[1,"), Json::parse_error);
}
