#pragma once

#include "core/json.h"
#include "core/result.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nuvora::engine {

enum class GroupKind { Selector, URLTest, Fallback, LoadBalance, Relay };

// The group kind's name in engine reports ("Selector", ...).
const char* groupKindName(GroupKind kind);
// Reads a profile group type ("select", "url-test", ...).
std::optional<GroupKind> parseGroupKind(const std::string& type);

// One configured proxy (an outbound to an upstream server).
struct ProxyDef {
    std::string name;
    std::string type; // as configured: "socks5", "http", "ss", ...
    std::string server;
    uint16_t port = 0;
    std::string username;
    std::string password;

    // Only socks5 and http upstreams can be dialled by this engine.
    bool dialable() const { return type == "socks5" || type == "http"; }
    // The type name in engine reports ("Socks5", "Http", "Shadowsocks", ...).
    std::string reportType() const;
};

struct GroupDef {
    std::string name;
    GroupKind kind = GroupKind::Selector;
    std::vector<std::string> proxies;
    std::vector<std::string> use; // provider names
    std::string url;
    int interval = 0; // seconds; 0 = no periodic check
    int timeoutMs = 5000;
    bool hidden = false;
    std::string icon;
};

// One IPv4 or IPv6 address; an IPv4-mapped IPv6 address reads as the IPv4 one.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{}; // IPv4: the first four

    static std::optional<IpAddress> parse(const std::string& text);
};

// An IPv4 or IPv6 network.
struct Cidr {
    bool v6 = false;
    std::array<uint8_t, 16> address{};
    int bits = 0;

    static std::optional<Cidr> parse(const std::string& text);
    bool contains(const std::string& ip) const;
    bool contains(const IpAddress& ip) const;
};

enum class RuleKind {
    Domain,
    DomainSuffix,
    DomainKeyword,
    IpCidr,
    IpCidr6,
    SrcIpCidr,
    DstPort,
    SrcPort,
    GeoIp,
    GeoSite,
    RuleSet,
    Match,
    Never, // accepted kinds this engine cannot evaluate (process names, logic rules)
};

struct RuleDef {
    RuleKind kind = RuleKind::Match;
    std::string type;    // as written, e.g. "DOMAIN-SUFFIX"
    std::string payload; // e.g. "example.com"
    std::string target;  // proxy, group, DIRECT or REJECT
    std::string match;   // DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD: the payload in lower case
    bool noResolve = false;
    std::optional<Cidr> cidr;
    std::vector<std::pair<int, int>> ports;

    // The rule name as connection reports show it ("DomainSuffix", "Match", ...).
    std::string reportName() const;
};

// Where a rule list's rules are, by what they match: a connection then costs a
// few hash lookups and a pass over the rules no index covers, and the first
// matching rule still wins. Positions are those of the list it was built from.
struct RuleIndex {
    static constexpr size_t none = static_cast<size_t>(-1);

    // The first rule of a network; and the first without no-resolve, the only
    // ones a host name's resolved addresses may match.
    struct NetworkHit {
        size_t any = none;
        size_t resolving = none;
    };
    // Networks of one prefix length, by their masked address bytes.
    struct Networks {
        bool v6 = false;
        int bits = 0;
        std::unordered_map<std::string, NetworkHit> byAddress;
    };

    std::unordered_map<std::string, size_t> domains;  // DOMAIN, by lower-case name
    std::unordered_map<std::string, size_t> suffixes; // DOMAIN-SUFFIX, by lower-case suffix
    // A rule no hash covers. DOMAIN-KEYWORD rules carry their keyword here, so the
    // walk over them stays in this small array instead of touching every rule.
    struct Other {
        size_t position = 0;
        bool keyword = false;
        uint64_t letters = 0; // keyword: a bit per (byte & 63) it has; a host lacking one cannot match
        std::string match;    // keyword: in lower case
    };
    // A bit per (byte & 63) in `text`.
    static uint64_t lettersOf(const std::string& text);

    std::vector<Networks> networks; // IP-CIDR and IP-CIDR6
    std::vector<Other> others;      // every other rule, in order
    size_t firstResolving = none;   // the first network rule without no-resolve
    size_t count = 0;               // the size of the list indexed
    bool built = false;

    // The masked key of `ip` for networks of this family and length.
    static std::string networkKey(const std::array<uint8_t, 16>& bytes, bool v6, int bits);
};

RuleIndex buildRuleIndex(const std::vector<RuleDef>& rules);

struct ProviderDef {
    std::string name;
    bool rules = false;  // rule provider (else proxy provider)
    std::string vehicle; // "http", "file" or "inline"
    std::string url;
    std::string path;
    int interval = 0;
    std::string behavior; // rule providers: domain, ipcidr, classical
    Json inlinePayload;   // proxies or payload given in the profile
};

// What a configuration map sets up, checked as a whole.
struct EngineConfig {
    std::vector<ProxyDef> proxies;
    std::vector<GroupDef> groups;
    std::vector<RuleDef> rules;
    std::vector<ProviderDef> providers;
    std::string mode = "rule";
    std::string logLevel = "info";
    int mixedPort = 0;
    bool allowLan = false;
    bool ipv6 = false;
    std::map<std::string, std::vector<std::string>> hosts;
    RuleIndex ruleIndex; // of `rules`
    // Positions in `proxies` and `groups` by name (filled by parseConfig).
    std::unordered_map<std::string, size_t> proxyIndex;
    std::unordered_map<std::string, size_t> groupIndex;

    const ProxyDef* findProxy(const std::string& name) const;
    const GroupDef* findGroup(const std::string& name) const;
};

// Reads a rule line "TYPE,payload,target[,no-resolve]". With `withTarget` false
// (rule-provider lines) the target is not expected.
Result<RuleDef> parseRule(const std::string& line, bool withTarget);

// Reads and checks a configuration map; `rulesKey` is "rule" for set-up maps and
// "rules" for profile files. A failure names the first fault.
Result<EngineConfig> parseConfig(const Json& config, const std::string& rulesKey);

// Reads one proxy record (profile "proxies" entry or provider entry).
Result<ProxyDef> parseProxy(const Json& item);

bool isLogLevel(const std::string& level);
int logLevelRank(const std::string& level); // debug 0 ... silent 4

} // namespace nuvora::engine
