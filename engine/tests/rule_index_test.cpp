/*
 * Checks that picking a rule through an index gives the same winner as trying the rules one after
 * another. The helpers turn text rules into a Runtime, describe a connection as an Inbound and
 * route it. The routing tests do this twice, once with the indexes in place and once on a copy
 * whose indexes are emptied. Two of them also hold both answers against a hand-written one, while
 * the large random list has only the plain walk as its reference. The last test covers lookups by
 * name across a profile and its providers, and the report built from them.
 */
#include "core/config.h"
#include "core/routing.h"
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <random>

using namespace nuvora::engine;

namespace {

// A runtime of these rules (every target DIRECT) and hosts entries, so no name
// needs the system resolver.
Runtime runtimeOf(const std::vector<std::string>& rules, const Json& hosts = Json::object()) {
    Json config = {{"hosts", hosts}, {"rule", rules}, {"rule-providers", Json::object()}};
    // Every runtime declares the provider named set, so a RULE-SET,set line refers to something
    // that exists. Its payload is empty here; the rule set test fills it afterwards with
    // setProviderRules.
    config["rule-providers"]["set"] = {
        {"type", "inline"}, {"behavior", "classical"}, {"payload", Json::array()}};
    // The second argument names the key that holds the rule list: it is "rule" here, while
    // unit_test.cpp passes "rules".
    auto parsed = parseConfig(config, "rule");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a Runtime. After a failed parse the caller gets a default
    // Runtime and the test goes on, already marked as failed.
    EXPECT_TRUE(parsed.isSuccess()) << parsed.message;
    Runtime runtime;
    if (parsed) {
        runtime.config = std::move(*parsed);
    }
    return runtime;
}

Inbound inboundTo(const std::string& host, uint16_t port = 443) {
    Inbound inbound;
    inbound.target.host = host;
    inbound.target.port = port;
    inbound.sourceIp = "192.168.7.7";
    inbound.sourcePort = 40000;
    return inbound;
}

// "Kind payload" of the rule a connection to `host` matches.
std::string matched(const Runtime& runtime, const Inbound& inbound) {
    Router router;
    Route route = router.route(runtime, inbound);
    // A MATCH rule has no payload, so its text is "Match " with the blank at the end. A connection
    // that fits none of the rules gives the same text, as the last case of the first test shows.
    return route.rule + " " + route.rulePayload;
}

// The same runtime without its rule indexes: every rule tried in order.
Runtime unindexed(Runtime runtime) {
    // The parameter is a copy, so the caller's runtime keeps its indexes. Both kinds have to go: a
    // provider index left in place could still answer for a rule set, and the walk would be no
    // independent reference.
    runtime.config.ruleIndex = RuleIndex{};
    runtime.providerRuleIndexes.clear();
    return runtime;
}

} // namespace

TEST(EngineRuleIndex, TheFirstMatchingRuleWinsWhateverItsKind) {
    const Json hosts = {{"app.test", "10.1.2.3"}, {"six.test", "2001:db8::5"}};
    struct Case {
        std::vector<std::string> rules;
        std::string host;
        uint16_t port;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // A keyword before a name: the later exact DOMAIN must not win.
        {{"DOMAIN-KEYWORD,exam,DIRECT", "DOMAIN,www.example.com,DIRECT", "MATCH,DIRECT"},
         "www.example.com",
         443,
         "DomainKeyword exam"},
        {{"DOMAIN,www.example.com,DIRECT", "DOMAIN-KEYWORD,exam,DIRECT"},
         "www.example.com",
         443,
         "Domain www.example.com"},
        {{"DOMAIN-SUFFIX,example.com,DIRECT", "DOMAIN,www.example.com,DIRECT"},
         "www.example.com",
         443,
         "DomainSuffix example.com"},
        {{"DOMAIN,www.example.com,DIRECT", "DOMAIN-SUFFIX,example.com,DIRECT"},
         "www.example.com",
         443,
         "Domain www.example.com"},
        // The shorter suffix written first wins over the longer one after it.
        {{"DOMAIN-SUFFIX,com,DIRECT", "DOMAIN-SUFFIX,example.com,DIRECT"},
         "a.b.example.com",
         443,
         "DomainSuffix com"},
        {{"DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,DIRECT"},
         "example.com",
         443,
         "DomainSuffix example.com"},
        {{"DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,DIRECT"}, "notexample.com", 443, "Match "},
        // Payloads and hosts compare without case; the payload is reported as written.
        {{"DOMAIN,WWW.Example.COM,DIRECT"}, "www.EXAMPLE.com", 443, "Domain WWW.Example.COM"},
        {{"DST-PORT,8000-8999,DIRECT", "DOMAIN,www.example.com,DIRECT"},
         "www.example.com",
         8080,
         "DstPort 8000-8999"},
        {{"DST-PORT,8000-8999,DIRECT", "DOMAIN,www.example.com,DIRECT"},
         "www.example.com",
         443,
         "Domain www.example.com"},
        {{"SRC-IP-CIDR,192.168.0.0/16,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT"},
         "10.1.2.3",
         443,
         "SrcIPCIDR 192.168.0.0/16"},
        // Networks: the wider one written first wins, and a later one never beats an earlier rule.
        {{"IP-CIDR,10.0.0.0/8,DIRECT", "IP-CIDR,10.1.0.0/16,DIRECT"}, "10.1.2.3", 443, "IPCIDR 10.0.0.0/8"},
        {{"IP-CIDR,10.1.0.0/16,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT"}, "10.1.2.3", 443, "IPCIDR 10.1.0.0/16"},
        {{"DST-PORT,443,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT"}, "10.1.2.3", 443, "DstPort 443"},
        {{"IP-CIDR,10.1.2.3/32,DIRECT,no-resolve", "DST-PORT,443,DIRECT"},
         "10.1.2.3",
         443,
         "IPCIDR 10.1.2.3/32"},
        {{"IP-CIDR,10.1.2.0/23,DIRECT"}, "10.1.3.200", 443, "IPCIDR 10.1.2.0/23"},
        {{"IP-CIDR,10.1.2.0/23,DIRECT", "MATCH,DIRECT"}, "10.1.4.1", 443, "Match "},
        // A name never matches DOMAIN by its address, nor an address DOMAIN rules.
        {{"DOMAIN,10.1.2.3,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT"}, "10.1.2.3", 443, "IPCIDR 10.0.0.0/8"},
        // A name meets networks through its addresses, except under no-resolve.
        {{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "DOMAIN-KEYWORD,zzz,DIRECT", "IP-CIDR,10.1.0.0/16,DIRECT"},
         "app.test",
         443,
         "IPCIDR 10.1.0.0/16"},
        {{"IP-CIDR,10.0.0.0/8,DIRECT", "DOMAIN,app.test,DIRECT"}, "app.test", 443, "IPCIDR 10.0.0.0/8"},
        {{"DOMAIN,app.test,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT"}, "app.test", 443, "Domain app.test"},
        {{"DOMAIN-KEYWORD,app,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT"}, "app.test", 443, "DomainKeyword app"},
        {{"IP-CIDR6,2001:db8::/32,DIRECT", "IP-CIDR,0.0.0.0/0,DIRECT"},
         "2001:DB8::1",
         443,
         "IPCIDR6 2001:db8::/32"},
        {{"IP-CIDR,10.0.0.0/8,DIRECT", "IP-CIDR6,2001:db8::/32,DIRECT"},
         "six.test",
         443,
         "IPCIDR6 2001:db8::/32"},
        // An IPv4-mapped address is the IPv4 one.
        {{"IP-CIDR,10.0.0.0/8,DIRECT"}, "::ffff:10.9.9.9", 443, "IPCIDR 10.0.0.0/8"},
        {{"DOMAIN-SUFFIX,example.com,DIRECT"}, "other.test", 443, "Match "},
    };
    for (const auto& c : cases) {
        const Runtime runtime = runtimeOf(c.rules, hosts);
        const Inbound inbound = inboundTo(c.host, c.port);
        EXPECT_EQ(matched(runtime, inbound), c.expected) << c.host << " under " << Json(c.rules).dump();
        EXPECT_EQ(matched(unindexed(runtime), inbound), c.expected) << "rule by rule: " << c.host;
    }
}

TEST(EngineRuleIndex, RuleSetsAreIndexedAndKeepTheirPlaceInTheList) {
    const Json hosts = {{"app.test", "10.1.2.3"}};
    struct Case {
        std::vector<std::string> rules;
        std::string host;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"DOMAIN-KEYWORD,listed,DIRECT", "RULE-SET,set,DIRECT"}, "a.listed.test", "DomainKeyword listed"},
        {{"RULE-SET,set,DIRECT", "DOMAIN,a.listed.test,DIRECT"}, "a.listed.test", "RuleSet set"},
        {{"RULE-SET,set,DIRECT", "MATCH,DIRECT"}, "exact.test", "RuleSet set"},
        {{"RULE-SET,set,DIRECT", "MATCH,DIRECT"}, "app.test", "RuleSet set"},
        // no-resolve on the RULE-SET line holds for the networks inside it.
        {{"RULE-SET,set,DIRECT,no-resolve", "MATCH,DIRECT"}, "app.test", "Match "},
        {{"RULE-SET,set,DIRECT,no-resolve", "MATCH,DIRECT"}, "10.200.0.1", "RuleSet set"},
        {{"RULE-SET,set,DIRECT", "MATCH,DIRECT"}, "other.test", "Match "},
    };
    for (const auto& c : cases) {
        Runtime runtime = runtimeOf(c.rules, hosts);
        std::vector<RuleDef> inner;
        for (const char* line : {"DOMAIN-SUFFIX,listed.test", "DOMAIN,exact.test", "IP-CIDR,10.0.0.0/8"}) {
            // Lines inside a provider carry no target, hence false; with true, parseRule reports a
            // missing target for such a line.
            inner.push_back(*parseRule(line, false));
        }
        // The rules go in after parsing and before either route. The copy made by unindexed drops
        // the provider indexes but must still find these rules, and the route names the RULE-SET
        // line, not the inner rule that matched.
        runtime.setProviderRules("set", inner);
        const Inbound inbound = inboundTo(c.host);
        EXPECT_EQ(matched(runtime, inbound), c.expected) << c.host << " under " << Json(c.rules).dump();
        EXPECT_EQ(matched(unindexed(runtime), inbound), c.expected) << "rule by rule: " << c.host;
    }
}

// Many rules of every indexed kind mixed with others: the index picks what a
// rule-by-rule walk picks, for names and addresses that hit and miss.
TEST(EngineRuleIndex, ALargeMixedListMatchesAsRuleByRule) {
    // The fixed seed lets a failure be repeated with the same build. Rules and hosts draw from one
    // generator, so an added or removed draw changes what is drawn after it.
    std::mt19937 random(19);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<std::string> rules;
    for (int i = 0; i < 3000; ++i) {
        const std::string label = "n" + std::to_string(pick(60));
        switch (pick(7)) {
        case 0:
            rules.push_back("DOMAIN," + label + ".example.com,DIRECT");
            break;
        case 1:
            rules.push_back("DOMAIN-SUFFIX," + (pick(2) ? label + ".example.com" : "example.com") +
                            ",DIRECT");
            break;
        case 2:
            rules.push_back("DOMAIN-KEYWORD," + label + "x,DIRECT");
            break;
        case 3:
            rules.push_back("IP-CIDR,10." + std::to_string(pick(4)) + "." + std::to_string(pick(8)) + ".0/" +
                            std::to_string(8 + pick(17)) + ",DIRECT" + (pick(2) ? ",no-resolve" : ""));
            break;
        case 4:
            rules.push_back("DST-PORT," + std::to_string(1 + pick(3000)) + ",DIRECT");
            break;
        case 5:
            rules.push_back("IP-CIDR6,2001:db8:" + std::to_string(pick(4)) + "::/48,DIRECT");
            break;
        default:
            rules.push_back("SRC-PORT," + std::to_string(1 + pick(3000)) + ",DIRECT");
            break;
        }
    }
    // Every name has hosts entries: the system resolver is never asked.
    Json hosts = {{"+.example.com", "10.1.3.9"}, {"+.other.test", {"10.2.5.1", "2001:db8:2::1"}}};
    for (int i = 0; i < 25; ++i) {
        hosts["h" + std::to_string(i) + ".test"] =
            "10." + std::to_string(i % 5) + "." + std::to_string(i) + ".1";
    }
    const Runtime runtime = runtimeOf(rules, hosts);
    const Runtime linear = unindexed(runtime);
    Router router;
    for (int i = 0; i < 400; ++i) {
        std::string host;
        switch (pick(4)) {
        case 0:
            host = "a.n" + std::to_string(pick(70)) + ".example.com";
            break;
        case 1:
            host = "n" + std::to_string(pick(70)) + "x.other.test";
            break;
        case 2:
            host = "10." + std::to_string(pick(5)) + "." + std::to_string(pick(9)) + "." +
                   std::to_string(pick(256));
            break;
        default:
            host = pick(2) ? "h" + std::to_string(pick(25)) + ".test"
                           : "2001:db8:" + std::to_string(pick(5)) + "::9";
            break;
        }
        Inbound inbound = inboundTo(host, static_cast<uint16_t>(1 + pick(4000)));
        inbound.sourcePort = static_cast<uint16_t>(1 + pick(4000));
        EXPECT_EQ(matched(runtime, inbound), matched(linear, inbound)) << host << ":" << inbound.target.port;
    }
}

TEST(EngineRuleIndex, NamesFindProxiesAndGroupsOfTheProfileAndOfProviders) {
    Json config = {{"proxies", Json::array()}, {"proxy-groups", Json::array()}};
    for (int i = 0; i < 300; ++i) {
        config["proxies"].push_back({{"name", "p" + std::to_string(i)},
                                     {"type", "socks5"},
                                     {"server", "127.0.0.1"},
                                     {"port", 1000 + i}});
    }
    config["proxy-groups"].push_back({{"name", "G"}, {"type", "select"}, {"proxies", {"p7", "p299"}}});
    auto parsed = parseConfig(config, "rule");
    ASSERT_TRUE(parsed.isSuccess()) << parsed.message;
    Runtime runtime;
    runtime.config = std::move(*parsed);
    ProxyDef shared{"shared", "http", "127.0.0.1", 81, "", ""};
    ProxyDef other{"other", "http", "127.0.0.1", 82, "", ""};
    ProxyDef later = shared;
    later.port = 83;
    // Both providers hold the name shared, with ports 83 and 81. Provider b is set first, yet the
    // lookup below returns the one from a, so being set first does not decide which one wins.
    runtime.setProviderProxies("b", {later, other});
    runtime.setProviderProxies("a", {shared});

    EXPECT_EQ(Router::findProxy(runtime, "p299")->port, 1299);
    EXPECT_EQ(Router::findProxy(runtime, "other")->port, 82);
    // A name in two providers is the one of the provider met first.
    EXPECT_EQ(Router::findProxy(runtime, "shared")->port, 81);
    EXPECT_EQ(Router::findProxy(runtime, "G"), nullptr);
    EXPECT_EQ(Router::findProxy(runtime, "nobody"), nullptr);
    ASSERT_NE(runtime.config.findGroup("G"), nullptr);
    EXPECT_EQ(runtime.config.findGroup("p7"), nullptr);

    Router router;
    Json report = router.proxiesReport(runtime);
    // The name shared counts once although two providers hold it, which gives 300 + 2 + 3 + 1 =
    // 306 entries.
    EXPECT_EQ(report.size(), 300u + 2u + 3u + 1u); // proxies, provider proxies, DIRECT REJECT G, GLOBAL
    // The object keeps insertion order; sorted by key it would begin with DIRECT.
    EXPECT_EQ(report.begin().key(), "p0");
    EXPECT_EQ(report["shared"]["type"], "Http");
    EXPECT_EQ(report["G"]["now"], "p7");
    // GLOBAL lists 305 names, one fewer than the report has entries, since it does not list
    // itself.
    EXPECT_EQ(report["GLOBAL"]["all"].size(), 1u + 300u + 2u + 2u);
}
