#include "core/config.h"

#include "core/net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace nuvora::engine {

const char* groupKindName(GroupKind kind) {
    switch (kind) {
    case GroupKind::Selector:
        return "Selector";
    case GroupKind::URLTest:
        return "URLTest";
    case GroupKind::Fallback:
        return "Fallback";
    case GroupKind::LoadBalance:
        return "LoadBalance";
    case GroupKind::Relay:
        return "Relay";
    }
    return "Selector";
}

std::optional<GroupKind> parseGroupKind(const std::string& type) {
    if (type == "select") {
        return GroupKind::Selector;
    }
    if (type == "url-test") {
        return GroupKind::URLTest;
    }
    if (type == "fallback") {
        return GroupKind::Fallback;
    }
    if (type == "load-balance") {
        return GroupKind::LoadBalance;
    }
    if (type == "relay") {
        return GroupKind::Relay;
    }
    return std::nullopt;
}

namespace {

const std::map<std::string, std::string>& knownProxyTypes() {
    static const std::map<std::string, std::string> types{
        {"socks5", "Socks5"},    {"http", "Http"},           {"ss", "Shadowsocks"},
        {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"},         {"vless", "Vless"},
        {"trojan", "Trojan"},    {"hysteria", "Hysteria"},   {"hysteria2", "Hysteria2"},
        {"tuic", "Tuic"},        {"wireguard", "WireGuard"}, {"snell", "Snell"},
        {"ssh", "Ssh"},          {"anytls", "AnyTLS"},       {"mieru", "Mieru"},
    };
    return types;
}

const std::set<std::string>& builtinTargets() {
    static const std::set<std::string> names{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
    return names;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::optional<std::string> optText(const Json& object, const char* key, std::string& error,
                                   const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::string();
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_number() || it->is_boolean()) {
        return it->dump();
    }
    error = where + ": \"" + key + "\" must be a text";
    return std::nullopt;
}

// A text that must be present and not empty.
std::optional<std::string> requiredText(const Json& object, const char* key, std::string& error,
                                        const std::string& where) {
    auto text = optText(object, key, error, where);
    if (text && text->empty()) {
        error = where + ": missing \"" + key + "\"";
        return std::nullopt;
    }
    return text;
}

std::optional<long long> optInt(const Json& object, const char* key, long long fallback, std::string& error,
                                const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    if (it->is_number_integer() || it->is_number_unsigned()) {
        return it->get<long long>();
    }
    if (it->is_number_float()) {
        return static_cast<long long>(it->get<double>());
    }
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        if (!text.empty() && text.size() < 12 && std::all_of(text.begin(), text.end(), ::isdigit)) {
            return std::stoll(text);
        }
    }
    error = where + ": \"" + key + "\" must be a number";
    return std::nullopt;
}

std::optional<bool> optBool(const Json& object, const char* key, bool fallback, std::string& error,
                            const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    error = where + ": \"" + key + "\" must be true or false";
    return std::nullopt;
}

bool textList(const Json& object, const char* key, std::vector<std::string>& out, std::string& error,
              const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return true;
    }
    if (!it->is_array()) {
        error = where + ": \"" + key + "\" must be a list";
        return false;
    }
    for (const auto& item : *it) {
        if (!item.is_string()) {
            error = where + ": every entry of \"" + key + "\" must be a text";
            return false;
        }
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool parsePortRanges(const std::string& payload, std::vector<std::pair<int, int>>& out) {
    size_t start = 0;
    while (start <= payload.size()) {
        size_t end = payload.find_first_of("/,", start);
        std::string part =
            trim(payload.substr(start, end == std::string::npos ? std::string::npos : end - start));
        size_t dash = part.find('-');
        std::string lo = dash == std::string::npos ? part : part.substr(0, dash);
        std::string hi = dash == std::string::npos ? part : part.substr(dash + 1);
        auto number = [](const std::string& t) -> int {
            if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), ::isdigit)) {
                return -1;
            }
            int v = std::stoi(t);
            return v <= 65535 ? v : -1;
        };
        int a = number(lo);
        int b = number(hi);
        if (a < 0 || b < 0 || a > b) {
            return false;
        }
        out.emplace_back(a, b);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return !out.empty();
}

} // namespace

std::string ProxyDef::reportType() const {
    auto it = knownProxyTypes().find(type);
    return it == knownProxyTypes().end() ? type : it->second;
}

std::optional<Cidr> Cidr::parse(const std::string& text) {
    size_t slash = text.find('/');
    std::string address = slash == std::string::npos ? text : text.substr(0, slash);
    Cidr cidr;
    in_addr a4{};
    in6_addr a6{};
    int maxBits = 0;
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
        std::memcpy(cidr.address.data(), &a4, 4);
        maxBits = 32;
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        std::memcpy(cidr.address.data(), &a6, 16);
        cidr.v6 = true;
        maxBits = 128;
    } else {
        return std::nullopt;
    }
    cidr.bits = maxBits;
    if (slash != std::string::npos) {
        std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit)) {
            return std::nullopt;
        }
        cidr.bits = std::stoi(bits);
        if (cidr.bits > maxBits) {
            return std::nullopt;
        }
    }
    return cidr;
}

bool Cidr::contains(const std::string& ip) const {
    std::array<uint8_t, 16> bytes{};
    in_addr a4{};
    in6_addr a6{};
    bool isV6 = false;
    if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
        std::memcpy(bytes.data(), &a4, 4);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            std::memcpy(bytes.data(), &a6.s6_addr[12], 4);
        } else {
            std::memcpy(bytes.data(), &a6, 16);
            isV6 = true;
        }
    } else {
        return false;
    }
    if (isV6 != v6) {
        return false;
    }
    int full = bits / 8;
    if (std::memcmp(bytes.data(), address.data(), static_cast<size_t>(full)) != 0) {
        return false;
    }
    int remaining = bits % 8;
    if (remaining == 0) {
        return true;
    }
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - remaining));
    return (bytes[static_cast<size_t>(full)] & mask) == (address[static_cast<size_t>(full)] & mask);
}

std::string RuleDef::reportName() const {
    switch (kind) {
    case RuleKind::Domain:
        return "Domain";
    case RuleKind::DomainSuffix:
        return "DomainSuffix";
    case RuleKind::DomainKeyword:
        return "DomainKeyword";
    case RuleKind::IpCidr:
        return "IPCIDR";
    case RuleKind::IpCidr6:
        return "IPCIDR6";
    case RuleKind::SrcIpCidr:
        return "SrcIPCIDR";
    case RuleKind::DstPort:
        return "DstPort";
    case RuleKind::SrcPort:
        return "SrcPort";
    case RuleKind::GeoIp:
        return "GeoIP";
    case RuleKind::GeoSite:
        return "GeoSite";
    case RuleKind::RuleSet:
        return "RuleSet";
    case RuleKind::Match:
        return "Match";
    case RuleKind::Never:
        return type;
    }
    return type;
}

std::optional<RuleDef> parseRule(const std::string& line, bool withTarget, std::string& error) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        parts.push_back(
            trim(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    RuleDef rule;
    rule.type = upper(parts[0]);
    static const std::map<std::string, RuleKind> kinds{
        {"DOMAIN", RuleKind::Domain},
        {"DOMAIN-SUFFIX", RuleKind::DomainSuffix},
        {"DOMAIN-KEYWORD", RuleKind::DomainKeyword},
        {"IP-CIDR", RuleKind::IpCidr},
        {"IP-CIDR6", RuleKind::IpCidr6},
        {"SRC-IP-CIDR", RuleKind::SrcIpCidr},
        {"DST-PORT", RuleKind::DstPort},
        {"SRC-PORT", RuleKind::SrcPort},
        {"GEOIP", RuleKind::GeoIp},
        {"GEOSITE", RuleKind::GeoSite},
        {"RULE-SET", RuleKind::RuleSet},
        {"MATCH", RuleKind::Match},
        {"FINAL", RuleKind::Match},
        {"PROCESS-NAME", RuleKind::Never},
        {"PROCESS-PATH", RuleKind::Never},
        {"IP-ASN", RuleKind::Never},
        {"IN-PORT", RuleKind::Never},
        {"NETWORK", RuleKind::Never},
        {"DOMAIN-REGEX", RuleKind::Never},
        {"AND", RuleKind::Never},
        {"OR", RuleKind::Never},
        {"NOT", RuleKind::Never},
    };
    auto kind = kinds.find(rule.type);
    if (kind == kinds.end()) {
        error = "rule \"" + line + "\": unsupported rule type " + parts[0];
        return std::nullopt;
    }
    rule.kind = kind->second;
    size_t next = 1;
    if (rule.kind == RuleKind::Match) {
        if (rule.type == "FINAL") {
            rule.type = "MATCH";
        }
    } else if (rule.kind == RuleKind::Never &&
               (rule.type == "AND" || rule.type == "OR" || rule.type == "NOT")) {
        // Logic rules nest commas in parentheses: the target is the last part.
        rule.payload = line.substr(line.find(',') + 1);
        if (withTarget) {
            size_t last = rule.payload.rfind(',');
            if (last == std::string::npos) {
                error = "rule \"" + line + "\": missing target";
                return std::nullopt;
            }
            rule.target = trim(rule.payload.substr(last + 1));
            rule.payload = trim(rule.payload.substr(0, last));
        }
        return rule;
    } else {
        if (parts.size() < 2 || parts[1].empty()) {
            error = "rule \"" + line + "\": missing payload";
            return std::nullopt;
        }
        rule.payload = parts[1];
        next = 2;
    }
    if (withTarget) {
        if (parts.size() <= next || parts[next].empty()) {
            error = "rule \"" + line + "\": missing target";
            return std::nullopt;
        }
        rule.target = parts[next];
        ++next;
    }
    for (; next < parts.size(); ++next) {
        if (parts[next] == "no-resolve") {
            rule.noResolve = true;
        } else if (!parts[next].empty() && parts[next] != "src") {
            error = "rule \"" + line + "\": unknown option " + parts[next];
            return std::nullopt;
        }
    }
    switch (rule.kind) {
    case RuleKind::IpCidr:
    case RuleKind::IpCidr6:
    case RuleKind::SrcIpCidr:
        rule.cidr = Cidr::parse(rule.payload);
        if (!rule.cidr) {
            error = "rule \"" + line + "\": invalid network " + rule.payload;
            return std::nullopt;
        }
        break;
    case RuleKind::DstPort:
    case RuleKind::SrcPort:
        if (!parsePortRanges(rule.payload, rule.ports)) {
            error = "rule \"" + line + "\": invalid port " + rule.payload;
            return std::nullopt;
        }
        break;
    default:
        break;
    }
    return rule;
}

std::optional<ProxyDef> parseProxy(const Json& item, std::string& error) {
    if (!item.is_object()) {
        error = "proxy: every entry must be a mapping";
        return std::nullopt;
    }
    ProxyDef proxy;
    auto name = requiredText(item, "name", error, "proxy");
    if (!name) {
        return std::nullopt;
    }
    proxy.name = *name;
    const std::string where = "proxy " + proxy.name;
    auto type = requiredText(item, "type", error, where);
    if (!type) {
        return std::nullopt;
    }
    if (!knownProxyTypes().count(*type)) {
        error = where + ": unsupported proxy type " + *type;
        return std::nullopt;
    }
    proxy.type = *type;
    auto server = requiredText(item, "server", error, where);
    if (!server) {
        return std::nullopt;
    }
    proxy.server = *server;
    auto port = optInt(item, "port", 0, error, where);
    if (!port) {
        return std::nullopt;
    }
    if (*port < 1 || *port > 65535) {
        error = where + ": \"port\" must be between 1 and 65535";
        return std::nullopt;
    }
    proxy.port = static_cast<uint16_t>(*port);
    auto user = optText(item, "username", error, where);
    auto password = user ? optText(item, "password", error, where) : std::nullopt;
    if (!user || !password) {
        return std::nullopt;
    }
    proxy.username = *user;
    proxy.password = *password;
    return proxy;
}

const ProxyDef* EngineConfig::findProxy(const std::string& name) const {
    for (const auto& proxy : proxies) {
        if (proxy.name == name) {
            return &proxy;
        }
    }
    return nullptr;
}

const GroupDef* EngineConfig::findGroup(const std::string& name) const {
    for (const auto& group : groups) {
        if (group.name == name) {
            return &group;
        }
    }
    return nullptr;
}

bool isLogLevel(const std::string& level) {
    return logLevelRank(level) >= 0;
}

int logLevelRank(const std::string& level) {
    static const char* levels[] = {"debug", "info", "warning", "error", "silent"};
    for (int i = 0; i < 5; ++i) {
        if (level == levels[i]) {
            return i;
        }
    }
    return -1;
}

namespace {

bool parseProviders(const Json& config, const char* key, bool rules, EngineConfig& out, std::string& error) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) {
        return true;
    }
    if (!it->is_object()) {
        error = std::string("\"") + key + "\" must be a mapping";
        return false;
    }
    for (const auto& [name, value] : it->items()) {
        const std::string where = std::string(rules ? "rule provider " : "proxy provider ") + name;
        if (!value.is_object()) {
            error = where + ": must be a mapping";
            return false;
        }
        ProviderDef provider;
        provider.name = name;
        provider.rules = rules;
        auto vehicle = optText(value, "type", error, where);
        auto url = vehicle ? optText(value, "url", error, where) : std::nullopt;
        auto path = url ? optText(value, "path", error, where) : std::nullopt;
        auto interval = path ? optInt(value, "interval", 0, error, where) : std::nullopt;
        auto behavior = interval ? optText(value, "behavior", error, where) : std::nullopt;
        if (!behavior) {
            return false;
        }
        provider.vehicle = *vehicle;
        provider.url = *url;
        provider.path = *path;
        provider.interval = static_cast<int>(std::max(0LL, *interval));
        provider.behavior = *behavior;
        if (provider.vehicle == "http") {
            if (provider.url.rfind("http://", 0) != 0 && provider.url.rfind("https://", 0) != 0) {
                error = where + ": \"url\" must be an http or https address";
                return false;
            }
            if (provider.path.empty()) {
                provider.path = std::string(rules ? "rule_providers/" : "proxy_providers/") + name + ".yaml";
            }
        } else if (provider.vehicle == "file") {
            if (provider.path.empty()) {
                error = where + ": missing \"path\"";
                return false;
            }
        } else if (provider.vehicle == "inline") {
            provider.inlinePayload = value.value(rules ? "payload" : "payload", Json());
        } else {
            error = where + ": unsupported type " + provider.vehicle;
            return false;
        }
        if (rules && !provider.behavior.empty() && provider.behavior != "domain" &&
            provider.behavior != "ipcidr" && provider.behavior != "classical") {
            error = where + ": unsupported behavior " + provider.behavior;
            return false;
        }
        out.providers.push_back(provider);
    }
    return true;
}

} // namespace

std::optional<EngineConfig> parseConfig(const Json& config, const std::string& rulesKey, std::string& error) {
    if (config.is_null()) {
        return EngineConfig{};
    }
    if (!config.is_object()) {
        error = "configuration must be a mapping";
        return std::nullopt;
    }
    EngineConfig out;
    auto mode = optText(config, "mode", error, "configuration");
    if (!mode) {
        return std::nullopt;
    }
    std::string lowerMode = *mode;
    std::transform(lowerMode.begin(), lowerMode.end(), lowerMode.begin(), ::tolower);
    if (lowerMode.empty()) {
        lowerMode = "rule";
    }
    if (lowerMode != "rule" && lowerMode != "global" && lowerMode != "direct") {
        error = "invalid mode " + *mode;
        return std::nullopt;
    }
    out.mode = lowerMode;
    auto level = optText(config, "log-level", error, "configuration");
    if (!level) {
        return std::nullopt;
    }
    out.logLevel = level->empty() ? "info" : *level;
    if (!isLogLevel(out.logLevel)) {
        error = "invalid log-level " + *level;
        return std::nullopt;
    }
    auto port = optInt(config, "mixed-port", 0, error, "configuration");
    if (!port) {
        return std::nullopt;
    }
    if (*port < 0 || *port > 65535) {
        error = "mixed-port must be between 0 and 65535";
        return std::nullopt;
    }
    out.mixedPort = static_cast<int>(*port);
    auto lan = optBool(config, "allow-lan", false, error, "configuration");
    auto ipv6 = lan ? optBool(config, "ipv6", false, error, "configuration") : std::nullopt;
    if (!ipv6) {
        return std::nullopt;
    }
    out.allowLan = *lan;
    out.ipv6 = *ipv6;

    if (auto hosts = config.find("hosts"); hosts != config.end() && !hosts->is_null()) {
        if (!hosts->is_object()) {
            error = "\"hosts\" must be a mapping";
            return std::nullopt;
        }
        for (const auto& [host, value] : hosts->items()) {
            std::vector<std::string> addresses;
            if (value.is_string()) {
                addresses.push_back(value.get<std::string>());
            } else if (value.is_array()) {
                for (const auto& a : value) {
                    if (!a.is_string()) {
                        error = "hosts entry " + host + ": addresses must be texts";
                        return std::nullopt;
                    }
                    addresses.push_back(a.get<std::string>());
                }
            } else {
                error = "hosts entry " + host + ": must be a text or a list";
                return std::nullopt;
            }
            for (const auto& a : addresses) {
                if (!net::isIpLiteral(a)) {
                    error = "hosts entry " + host + ": " + a + " is not an IP address";
                    return std::nullopt;
                }
            }
            std::string key = host;
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            out.hosts[key] = addresses;
        }
    }

    if (!parseProviders(config, "proxy-providers", false, out, error) ||
        !parseProviders(config, "rule-providers", true, out, error)) {
        return std::nullopt;
    }

    std::set<std::string> names(builtinTargets());
    if (auto proxies = config.find("proxies"); proxies != config.end() && !proxies->is_null()) {
        if (!proxies->is_array()) {
            error = "\"proxies\" must be a list";
            return std::nullopt;
        }
        for (const auto& item : *proxies) {
            auto proxy = parseProxy(item, error);
            if (!proxy) {
                return std::nullopt;
            }
            if (!names.insert(proxy->name).second) {
                error = "proxy " + proxy->name + ": the name is used twice";
                return std::nullopt;
            }
            out.proxies.push_back(*proxy);
        }
    }

    std::set<std::string> proxyProviders;
    for (const auto& p : out.providers) {
        if (!p.rules) {
            proxyProviders.insert(p.name);
        }
    }
    if (auto groups = config.find("proxy-groups"); groups != config.end() && !groups->is_null()) {
        if (!groups->is_array()) {
            error = "\"proxy-groups\" must be a list";
            return std::nullopt;
        }
        for (const auto& item : *groups) {
            if (!item.is_object()) {
                error = "proxy group: every entry must be a mapping";
                return std::nullopt;
            }
            GroupDef group;
            auto name = requiredText(item, "name", error, "proxy group");
            if (!name) {
                return std::nullopt;
            }
            group.name = *name;
            const std::string where = "proxy group " + group.name;
            auto type = optText(item, "type", error, where);
            if (!type) {
                return std::nullopt;
            }
            auto kind = parseGroupKind(*type);
            if (!kind) {
                error = where + ": unsupported group type " + (type->empty() ? "(none)" : *type);
                return std::nullopt;
            }
            group.kind = *kind;
            auto url = optText(item, "url", error, where);
            auto interval = url ? optInt(item, "interval", 0, error, where) : std::nullopt;
            auto timeout = interval ? optInt(item, "timeout", 5000, error, where) : std::nullopt;
            auto hidden = timeout ? optBool(item, "hidden", false, error, where) : std::nullopt;
            auto icon = hidden ? optText(item, "icon", error, where) : std::nullopt;
            if (!icon || !textList(item, "proxies", group.proxies, error, where) ||
                !textList(item, "use", group.use, error, where)) {
                return std::nullopt;
            }
            group.url = *url;
            group.interval = static_cast<int>(std::max(0LL, *interval));
            group.timeoutMs = static_cast<int>(std::clamp(*timeout, 100LL, 60000LL));
            group.hidden = *hidden;
            group.icon = *icon;
            if (group.proxies.empty() && group.use.empty()) {
                error = where + ": needs \"proxies\" or \"use\"";
                return std::nullopt;
            }
            for (const auto& provider : group.use) {
                if (!proxyProviders.count(provider)) {
                    error = where + ": unknown proxy provider " + provider;
                    return std::nullopt;
                }
            }
            if (!names.insert(group.name).second) {
                error = where + ": the name is used twice";
                return std::nullopt;
            }
            out.groups.push_back(group);
        }
        for (const auto& group : out.groups) {
            for (const auto& member : group.proxies) {
                if (!names.count(member)) {
                    error = "proxy group " + group.name + ": unknown member " + member;
                    return std::nullopt;
                }
            }
        }
        // Groups may name groups, but never in a loop.
        std::map<std::string, int> state; // 1 visiting, 2 done
        std::function<bool(const GroupDef&)> visit = [&](const GroupDef& group) {
            state[group.name] = 1;
            for (const auto& member : group.proxies) {
                const GroupDef* inner = out.findGroup(member);
                if (!inner) {
                    continue;
                }
                if (state[member] == 1) {
                    error = "proxy group " + group.name + ": loop through " + member;
                    return false;
                }
                if (state[member] == 0 && !visit(*inner)) {
                    return false;
                }
            }
            state[group.name] = 2;
            return true;
        };
        for (const auto& group : out.groups) {
            if (state[group.name] == 0 && !visit(group)) {
                return std::nullopt;
            }
        }
    }

    std::set<std::string> ruleProviders;
    for (const auto& p : out.providers) {
        if (p.rules) {
            ruleProviders.insert(p.name);
        }
    }
    if (auto rules = config.find(rulesKey); rules != config.end() && !rules->is_null()) {
        if (!rules->is_array()) {
            error = "\"" + rulesKey + "\" must be a list";
            return std::nullopt;
        }
        for (const auto& item : *rules) {
            if (!item.is_string()) {
                error = "rules: every rule must be a text";
                return std::nullopt;
            }
            auto rule = parseRule(item.get<std::string>(), true, error);
            if (!rule) {
                return std::nullopt;
            }
            if (!names.count(rule->target) && rule->target != "GLOBAL") {
                error = "rule \"" + item.get<std::string>() + "\": unknown target " + rule->target;
                return std::nullopt;
            }
            if (rule->kind == RuleKind::RuleSet && !ruleProviders.count(rule->payload)) {
                error = "rule \"" + item.get<std::string>() + "\": unknown rule provider " + rule->payload;
                return std::nullopt;
            }
            out.rules.push_back(*rule);
        }
    }
    return out;
}

} // namespace nuvora::engine
