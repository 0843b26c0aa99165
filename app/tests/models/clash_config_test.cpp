/*
 * Fixes the JSON contract of the engine configuration patch: key names, key order, defaults and
 * how bad input is treated. Tests read literal JSON into ClashConfig or one of its parts, compare
 * the record with an expected one, and often write it back to compare the text. Reading has two
 * levels of strictness. A bad field inside tun, dns or geox-url turns that one part into its
 * default, whereas the malformed values tried elsewhere in the patch raise DecodeError.
 */
#include "models/clash_config.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nuvora;
using nuvora::test::parse;

namespace {

// The complete default patch as the engine configuration keys give it, in order.
constexpr const char* kDefaultPatch = R"({
  "mixed-port": 7890, "socks-port": 0, "port": 0, "redir-port": 0, "tproxy-port": 0,
  "mode": "rule", "allow-lan": false, "log-level": "error", "ipv6": false,
  "find-process-mode": "off", "keep-alive-interval": 30, "unified-delay": true, "tcp-concurrent": true,
  "tun": {"enable": false, "device": "Nuvora", "auto-route": false, "stack": "mixed",
          "dns-hijack": ["any:53"], "route-address": []},
  "dns": {"enable": true, "listen": "0.0.0.0:1053", "prefer-h3": false, "use-hosts": true,
          "use-system-hosts": true, "respect-rules": false, "ipv6": false,
          "default-nameserver": ["223.5.5.5"], "enhanced-mode": "fake-ip", "fake-ip-range": "198.18.0.1/16",
          "fake-ip-filter": ["*.lan", "localhost.ptlogin2.qq.com"],
          "nameserver-policy": {"www.baidu.com": "114.114.114.114", "+.internal.corp.com": "10.0.0.1",
                                "geosite:cn": "https://doh.pub/dns-query"},
          "nameserver": ["https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"],
          "fallback": ["tls://8.8.4.4", "tls://1.1.1.1"],
          "proxy-server-nameserver": ["https://doh.pub/dns-query"],
          "fallback-filter": {"geoip": true, "geoip-code": "CN", "geosite": ["gfw"], "ipcidr": ["240.0.0.0/4"],
                              "domain": ["+.google.com", "+.facebook.com", "+.youtube.com"]}},
  "geox-url": {"mmdb": "https://github.com/Loyalsoldier/geoip/releases/latest/download/geoip.metadb",
               "asn": "https://github.com/Loyalsoldier/geoip/releases/latest/download/GeoLite2-ASN.mmdb",
               "geoip": "https://github.com/Loyalsoldier/geoip/releases/latest/download/geoip.dat",
               "geosite": "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat"},
  "geodata-loader": "memconservative", "proxy-groups": [], "rule": [], "global-ua": null,
  "external-controller": "", "hosts": {}
})";

// Goes from text to record in one step. A DecodeError from the reader passes through to the
// caller, which the failure tests depend on.
ClashConfig readPatch(const char* text) {
    return fromJson<ClashConfig>(parse(text));
}

} // namespace

TEST(ClashConfigTest, EmptyObjectIsTheDefaultPatchAndWritesEveryKeyInOrder) {
    const ClashConfig patch = readPatch("{}");
    EXPECT_EQ(patch, ClashConfig{});
    // dump() of the ordered JSON compares the key order as well as the values.
    EXPECT_EQ(toJson(patch).dump(), parse(kDefaultPatch).dump());
    // Counts the top-level keys only; tun, dns and geox-url count as one each, however many keys
    // they hold.
    EXPECT_EQ(toJson(patch).size(), 22u);
    // Reading the written defaults must lead back to the same record, so spelling out each default
    // is equivalent to leaving it out.
    EXPECT_EQ(readPatch(kDefaultPatch), ClashConfig{});
}

TEST(ClashConfigTest, RoundTripKeepsEveryChangedField) {
    // Values are picked to differ from the defaults, because a field lost in writing or reading
    // would otherwise be refilled with its default and go unnoticed.
    ClashConfig patch;
    patch.mixedPort = 7899;
    patch.mode = Mode::global;
    patch.logLevel = LogLevel::debug;
    patch.findProcessMode = FindProcessMode::always;
    patch.tun.enable = true;
    patch.tun.routeAddress = {"10.0.0.0/8"};
    patch.dns.enhancedMode = DnsMode::redirHost;
    patch.dns.fallbackFilter.geoipCode = "US";
    // Order as given, not sorted: the engine reads policies top to bottom.
    patch.dns.nameserverPolicy = {{{"z.example", "1.1.1.1"}, {"a.example", "8.8.8.8"}}};
    patch.geoXUrl.asn = "https://mirror.example/asn.mmdb";
    patch.geodataLoader = GeodataLoader::standard;
    ProxyGroup group;
    group.name = "auto";
    group.type = GroupType::URLTest;
    // The list is optional, and an engaged list is different from none: an unset one is written as
    // null.
    group.proxies = QList<QString>{"a", "b"};
    group.interval = 300;
    group.excludeFilter = "HK";
    // The status is held as a JSON value, so it can be text as here or a list of mixed kinds, as
    // in the proxy group test.
    group.expectedStatus = "200/204";
    patch.proxyGroups = {group};
    patch.rule = {"MATCH,DIRECT"};
    patch.globalUa = "agent/1";
    patch.externalController = ExternalControllerStatus::open;
    patch.hosts = {{{"router.lan", "192.168.1.1"}, {"b.lan", "10.0.0.2"}}};

    const Json written = toJson(patch);
    EXPECT_EQ(written["external-controller"], "127.0.0.1:9090");
    EXPECT_EQ(written["proxy-groups"][0]["type"], "url-test");
    // Comparing the dumped text makes the order count: z.example has to stay ahead of a.example.
    EXPECT_EQ(written["dns"]["nameserver-policy"].dump(), R"({"z.example":"1.1.1.1","a.example":"8.8.8.8"})");
    EXPECT_TRUE(toText(patch).contains("nameserverPolicy: {z.example: 1.1.1.1, a.example: 8.8.8.8}"));
    // Going through text rather than handing over the JSON object also covers what dumping and
    // parsing do to the values.
    const ClashConfig back = fromJson<ClashConfig>(parse(written.dump().c_str()));
    EXPECT_EQ(back, patch);
    // Equal records must hash alike, or a lookup in a hashed container would miss a patch that was
    // read back.
    EXPECT_EQ(std::hash<ClashConfig>{}(back), std::hash<ClashConfig>{}(patch));
    EXPECT_EQ(toJson(back).dump(), written.dump());
}

TEST(ClashConfigTest, SafeSubReadersFallBackToTheWholeDefault) {
    // Holds the three parts expected after reading json. An empty pair of braces in a row means
    // the default record of that part.
    struct Case {
        const char* json;
        Tun tun;
        Dns dns;
        GeoXUrl geoXUrl;
    };
    // These three records differ from the defaults in one field each. They serve the rows whose
    // input is valid, which show that the fallback is not applied to good values.
    Tun enabledTun;
    enabledTun.enable = true;
    Dns plainDns;
    plainDns.enable = false;
    GeoXUrl ownMmdb;
    ownMmdb.mmdb = "https://mirror.example/geoip.metadb";
    for (const auto& c : std::vector<Case>{
             // A malformed field discards the other, valid fields of the same object.
             {R"({"tun": {"enable": true, "device": 5}})", {}, {}, {}},
             {R"({"tun": {"enable": true, "stack": "lwip"}})", {}, {}, {}},
             {R"({"tun": {"enable": true, "dns-hijack": [53]}})", {}, {}, {}},
             {R"({"tun": {}})", {}, {}, {}},
             {R"({"tun": {"enable": true}})", enabledTun, {}, {}},
             {R"({"dns": {"enable": false, "listen": 1053}})", {}, {}, {}},
             {R"({"dns": {"enable": "yes"}})", {}, {}, {}},
             {R"({"dns": {"enable": false, "enhanced-mode": "fakeIp"}})", {}, {}, {}},
             {R"({"dns": {"enable": false, "nameserver-policy": {"a": 1}}})", {}, {}, {}},
             {R"({"dns": {"enable": false, "fallback-filter": {"geoip": "no"}}})", {}, {}, {}},
             {R"({"dns": {"enable": false, "fallback-filter": 3}})", {}, {}, {}},
             {R"({"dns": {"enable": false}})", {}, plainDns, {}},
             {R"({"geox-url": {"mmdb": "https://mirror.example/geoip.metadb", "asn": false}})", {}, {}, {}},
             {R"({"geox-url": {"mmdb": "https://mirror.example/geoip.metadb"}})", {}, {}, ownMmdb},
             {R"({"tun": null, "dns": null, "geox-url": null})", {}, {}, {}},
         }) {
        SCOPED_TRACE(c.json);
        const ClashConfig patch = readPatch(c.json);
        // All three parts are compared for each row, so a fallback in one must leave the others
        // alone. For example, an enabled tun with a numeric device gives back the default tun,
        // with enable false again, although enable itself was readable.
        EXPECT_EQ(patch.tun, c.tun);
        EXPECT_EQ(patch.dns, c.dns);
        EXPECT_EQ(patch.geoXUrl, c.geoXUrl);
    }
    // The part readers also accept null when called directly and answer with the default record
    // instead of throwing.
    EXPECT_EQ(Tun::safeFormJson(nullptr), Tun{});
    EXPECT_EQ(Dns::safeDnsFromJson(nullptr), Dns{});
    EXPECT_EQ(GeoXUrl::safeFormJson(nullptr), GeoXUrl{});
}

TEST(ClashConfigTest, MalformedValuesOutsideTheSafeSubRecordsFailTheRead) {
    // The first three rows mark the limit of the fallback: a part that is present but not an
    // object fails the whole read, whereas an object with a bad field inside does not. The other
    // rows show that one bad element, such as the number 2 in the rule list or the second group's
    // type, is enough to fail the patch.
    for (const char* json : {
             R"({"tun": 1})",
             R"({"dns": 1})",
             R"({"geox-url": "https://x"})",
             R"({"mode": "script"})",
             R"({"mixed-port": "7890"})",
             R"({"hosts": {"a.lan": 1}})",
             R"({"rule": ["MATCH,DIRECT", 2]})",
             R"({"geodata-loader": "fast"})",
             R"({"external-controller": "0.0.0.0:9090"})",
             R"({"proxy-groups": [{"name": "a", "type": "select"}, {"name": "b", "type": "Selector"}]})",
         }) {
        SCOPED_TRACE(json);
        EXPECT_THROW(readPatch(json), DecodeError);
    }
    // A fractional number is accepted for an integer field and loses its fraction, so 15.9 becomes
    // 15 rather than 16. Text such as "7890" is still refused.
    EXPECT_EQ(readPatch(R"({"keep-alive-interval": 15.9})").keepAliveInterval, 15);
}

// Absent and null both give the default, off. Any other text among these rows reads as always, and
// names are matched by exact case, so "Off" counts as unknown and turns the search on.
TEST(ClashConfigTest, UnknownProcessFindingModeMeansAlways) {
    struct Case {
        const char* json;
        FindProcessMode mode;
    };
    for (const auto& c : std::vector<Case>{
             {R"({})", FindProcessMode::off},
             {R"({"find-process-mode": null})", FindProcessMode::off},
             {R"({"find-process-mode": "off"})", FindProcessMode::off},
             {R"({"find-process-mode": "always"})", FindProcessMode::always},
             {R"({"find-process-mode": "strict"})", FindProcessMode::always},
             {R"({"find-process-mode": "Off"})", FindProcessMode::always},
         }) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readPatch(c.json).findProcessMode, c.mode);
    }
}

TEST(ClashConfigTest, ProxyGroupUsesEngineTypeNamesAndExpectedFilter) {
    // Name and type are the only keys given here, and the rest stay unset instead of getting
    // made-up defaults.
    const ProxyGroup bare = fromJson<ProxyGroup>(parse(R"({"name": "g", "type": "select"})"));
    EXPECT_EQ(bare.type, GroupType::Selector);
    EXPECT_FALSE(bare.proxies.has_value());
    // Unset fields are written as null rather than left out, so the set of keys does not depend on
    // which fields were filled.
    EXPECT_EQ(
        toJson(bare).dump(),
        R"({"name":"g","type":"select","proxies":null,"use":null,"interval":null,"lazy":null,"url":null,)"
        R"("timeout":null,"max-failed-times":null,"filter":null,"expected-filter":null,"exclude-type":null,)"
        R"("expected-status":null,"hidden":null,"icon":null})");

    struct Case {
        const char* type;
        GroupType parsed;
    };
    for (const auto& c : std::vector<Case>{{"select", GroupType::Selector},
                                           {"url-test", GroupType::URLTest},
                                           {"fallback", GroupType::Fallback},
                                           {"load-balance", GroupType::LoadBalance},
                                           {"relay", GroupType::Relay}}) {
        SCOPED_TRACE(c.type);
        // Each inner pair starts with a string, so the list becomes a JSON object with the keys
        // name and type.
        const Json json = {{"name", "g"}, {"type", c.type}};
        EXPECT_EQ(fromJson<ProxyGroup>(json).type, c.parsed);
        // Writing must give back the spelling that was read, which makes the table of type names
        // work in both directions.
        EXPECT_EQ(toJson(fromJson<ProxyGroup>(json))["type"], c.type);
    }
    // The patch accepts the configuration spelling "select" and not the enumerator's own name
    // "Selector". Name and type are both required, and a number in place of the type is refused.
    for (const char* json : {R"({"name": "g", "type": "Selector"})",
                             R"({"name": "g"})",
                             R"({"type": "select"})",
                             R"({"name": "g", "type": 1})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(fromJson<ProxyGroup>(parse(json)), DecodeError);
    }

    const auto filtered = fromJson<ProxyGroup>(
        parse(R"({"name": "g", "type": "select", "expected-filter": "HK", "exclude-filter": "US",
                  "expected-status": [200, "204"]})"));
    EXPECT_EQ(filtered.excludeFilter, "HK");
    // The status list keeps its mixed content: the number 200 stays a number and "204" stays text.
    EXPECT_EQ(filtered.expectedStatus.dump(), R"([200,"204"])");
    EXPECT_EQ(toJson(filtered)["expected-filter"], "HK");
    EXPECT_FALSE(toJson(filtered).contains("exclude-filter"));
}

TEST(ClashConfigTest, RuleNeedsIdAndValue) {
    const Rule rule = fromJson<Rule>(parse(R"({"id": "1", "value": "MATCH,DIRECT"})"));
    EXPECT_EQ(toJson(rule).dump(), R"({"id":"1","value":"MATCH,DIRECT"})");
    EXPECT_EQ(toText(rule), "Rule(id: 1, value: MATCH,DIRECT)");
    // Both keys are required, and the next line shows that a numeric id is refused instead of
    // being turned into text.
    EXPECT_THROW(fromJson<Rule>(parse(R"({"id": "1"})")), DecodeError);
    EXPECT_THROW(fromJson<Rule>(parse(R"({"id": 1, "value": "x"})")), DecodeError);
}

TEST(ClashConfigTest, TunCopyReplacesOnlyTheTunRecord) {
    ClashConfig patch;
    patch.mode = Mode::direct;
    // The callback edits the tun of a copy. Reading the old value inside it makes a toggle
    // possible without the caller fetching the flag first.
    const ClashConfig flipped = patch.copyWithTun([](Tun& tun) { tun.enable = !tun.enable; });
    EXPECT_TRUE(flipped.tun.enable);
    // Comparing with a patch changed by hand shows that the mode and the other fields came along
    // unchanged.
    ClashConfig expected = patch;
    expected.tun.enable = true;
    EXPECT_EQ(flipped, expected);
    // The source patch keeps its own tun, so callers can go on comparing old and new.
    EXPECT_FALSE(patch.tun.enable);
}
