/*
 * Turns a configuration, already parsed to Json, into an EngineConfig, and stops with a Failure
 * naming the entry at the first fault. Each section reader fills the same EngineConfig; providers
 * are read before the groups and rules that refer to them. A shared set of names starts with the
 * built-in targets and grows with the proxies, then the groups, so names stay unique across them
 * and rules can be checked last. Lookups by name go through indexes filled alongside the lists.
 */
#include "core/config.h"

#include "core/json_readers.h"
#include "core/net.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <set>

namespace nuvora::engine {

// These are the names for reporting, not the configuration's spelling: "select" is parsed to
// Selector and reported as "Selector", which parseGroupKind would not accept back.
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
    // Reached only for a value outside the enumeration, such as one cast from a number. The switch
    // has no default, so compilers can warn when a new kind is left out.
    return "Selector";
}

// The match is exact and case-sensitive; other text, the empty one included, gives nullopt, which
// readGroup turns into a failure.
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

// Maps the configuration's spelling of a type to the one reported. The keys also decide what
// parseProxy accepts, so a type without an entry here makes the whole configuration fail.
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

// parseConfig seeds the set of used names with these. Groups and rules can therefore point at them
// without a definition, and a proxy or group called "DIRECT" is refused as a name used twice.
const std::set<std::string>& builtinTargets() {
    static const std::set<std::string> names{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
    return names;
}

} // namespace

// Falls back to the raw type for a ProxyDef built without parseProxy; one that came through
// parseProxy has a known type.
std::string ProxyDef::reportType() const {
    auto it = knownProxyTypes().find(type);
    return it == knownProxyTypes().end() ? type : it->second;
}

// Reads the name first so that later messages can say which proxy is at fault. Only name, type,
// server, port, username and password are taken; other keys of the entry are ignored without a
// message.
Result<ProxyDef> parseProxy(const Json& item) {
    if (!item.is_object()) {
        return Failure{"proxy: every entry must be a mapping"};
    }
    ProxyDef proxy;
    auto name = readRequiredText(item, "name", "proxy");
    if (!name) {
        return Failure{name.message};
    }
    proxy.name = *name;
    const std::string where = "proxy " + proxy.name;
    auto type = readRequiredText(item, "type", where);
    if (!type) {
        return Failure{type.message};
    }
    if (!knownProxyTypes().count(*type)) {
        return Failure{where + ": unsupported proxy type " + *type};
    }
    proxy.type = *type;
    auto server = readRequiredText(item, "server", where);
    if (!server) {
        return Failure{server.message};
    }
    proxy.server = *server;
    auto port = readInt(item, "port", 0, where);
    if (!port) {
        return Failure{port.message};
    }
    // A missing port reads as 0 and is refused here too. The range must be checked before the cast
    // to 16 bits, where 65537 would wrap round to 1.
    if (*port < 1 || *port > 65535) {
        return Failure{where + ": \"port\" must be between 1 and 65535"};
    }
    proxy.port = static_cast<uint16_t>(*port);
    auto user = readText(item, "username", where);
    if (!user) {
        return Failure{user.message};
    }
    auto password = readText(item, "password", where);
    if (!password) {
        return Failure{password.message};
    }
    proxy.username = *user;
    proxy.password = *password;
    return proxy;
}

// The pointer leads into the proxies vector, so it is valid only until that vector changes or the
// configuration goes away.
const ProxyDef* EngineConfig::findProxy(const std::string& name) const {
    // The index is used only when it has as many entries as the list. A list filled without its
    // index, or only partly indexed, is searched from the front instead. Equal sizes are the whole
    // test: renaming a proxy in place would leave the index stale and unnoticed.
    if (proxyIndex.size() == proxies.size()) {
        auto it = proxyIndex.find(name);
        return it == proxyIndex.end() ? nullptr : &proxies[it->second];
    }
    for (const auto& proxy : proxies) {
        if (proxy.name == name) {
            return &proxy;
        }
    }
    return nullptr;
}

// Works as findProxy does, with the same size test and the same limit on how long the pointer is
// valid. checkGroupLoops calls it for each group member, so the index spares a scan per member.
const GroupDef* EngineConfig::findGroup(const std::string& name) const {
    if (groupIndex.size() == groups.size()) {
        auto it = groupIndex.find(name);
        return it == groupIndex.end() ? nullptr : &groups[it->second];
    }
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

// Ranks rise with severity, from 0 for "debug" to 4 for "silent", so levels can be compared as
// numbers. Unknown text gives -1, which isLogLevel relies on; the loop bound must match the length
// of the array.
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

// Names a rule or a group member may point at: the built-in targets, then every
// proxy and group as each section adds them.
using Names = std::set<std::string>;

// mode, log-level, mixed-port, allow-lan, ipv6.
Result<void> readGeneral(const Json& config, EngineConfig& out) {
    auto mode = readText(config, "mode", "configuration");
    if (!mode) {
        return Failure{mode.message};
    }
    std::string lowerMode = *mode;
    // Mode is matched without regard to case, so "Rule" is stored as "rule"; the failure message
    // below still quotes the text as written.
    std::transform(lowerMode.begin(), lowerMode.end(), lowerMode.begin(), ::tolower);
    if (lowerMode.empty()) {
        lowerMode = "rule";
    }
    if (lowerMode != "rule" && lowerMode != "global" && lowerMode != "direct") {
        return Failure{"invalid mode " + *mode};
    }
    out.mode = lowerMode;
    auto level = readText(config, "log-level", "configuration");
    if (!level) {
        return Failure{level.message};
    }
    // Unlike the mode, the level is not lowercased: "INFO" is refused. An empty level becomes
    // "info" before the check and so passes it.
    out.logLevel = level->empty() ? "info" : *level;
    if (!isLogLevel(out.logLevel)) {
        return Failure{"invalid log-level " + *level};
    }
    auto port = readInt(config, "mixed-port", 0, "configuration");
    if (!port) {
        return Failure{port.message};
    }
    if (*port < 0 || *port > 65535) {
        return Failure{"mixed-port must be between 0 and 65535"};
    }
    out.mixedPort = static_cast<int>(*port);
    auto lan = readBool(config, "allow-lan", false, "configuration");
    if (!lan) {
        return Failure{lan.message};
    }
    auto ipv6 = readBool(config, "ipv6", false, "configuration");
    if (!ipv6) {
        return Failure{ipv6.message};
    }
    out.allowLan = *lan;
    out.ipv6 = *ipv6;
    return {};
}

// hosts: name (or "+.suffix", "*.suffix") -> one address or a list.
Result<void> readHosts(const Json& config, EngineConfig& out) {
    auto hosts = config.find("hosts");
    if (hosts == config.end() || hosts->is_null()) {
        return {};
    }
    if (!hosts->is_object()) {
        return Failure{"\"hosts\" must be a mapping"};
    }
    for (const auto& [host, value] : hosts->items()) {
        std::vector<std::string> addresses;
        if (value.is_string()) {
            addresses.push_back(value.get<std::string>());
        } else if (value.is_array()) {
            for (const auto& a : value) {
                if (!a.is_string()) {
                    return Failure{"hosts entry " + host + ": addresses must be texts"};
                }
                addresses.push_back(a.get<std::string>());
            }
        } else {
            return Failure{"hosts entry " + host + ": must be a text or a list"};
        }
        // Every address is checked before the host is stored. An empty list passes and leaves the
        // host with no addresses.
        for (const auto& a : addresses) {
            if (!net::isIpLiteral(a)) {
                return Failure{"hosts entry " + host + ": " + a + " is not an IP address"};
            }
        }
        // Keys are kept in lower case, so a lookup must use a lowercased name. Two entries that
        // differ only in case fall on one key, and the later one met replaces the earlier.
        std::string key = host;
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        out.hosts[key] = addresses;
    }
    return {};
}

// Serves both kinds of provider; `rules` picks the wording of messages, the default folder and
// whether the behavior is checked.
Result<ProviderDef> readProvider(const std::string& name, const Json& value, bool rules) {
    const std::string where = std::string(rules ? "rule provider " : "proxy provider ") + name;
    if (!value.is_object()) {
        return Failure{where + ": must be a mapping"};
    }
    ProviderDef provider;
    provider.name = name;
    provider.rules = rules;
    auto vehicle = readText(value, "type", where);
    if (!vehicle) {
        return Failure{vehicle.message};
    }
    auto url = readText(value, "url", where);
    if (!url) {
        return Failure{url.message};
    }
    auto path = readText(value, "path", where);
    if (!path) {
        return Failure{path.message};
    }
    auto interval = readInt(value, "interval", 0, where);
    if (!interval) {
        return Failure{interval.message};
    }
    auto behavior = readText(value, "behavior", where);
    if (!behavior) {
        return Failure{behavior.message};
    }
    provider.vehicle = *vehicle;
    provider.url = *url;
    provider.path = *path;
    // Clamped while still a long long, so the cast cannot overflow: -5 becomes 0 and 3000000000
    // becomes 2147483647.
    provider.interval = static_cast<int>(std::clamp(*interval, 0LL, static_cast<long long>(INT_MAX)));
    provider.behavior = *behavior;
    if (provider.vehicle == "http") {
        if (provider.url.rfind("http://", 0) != 0 && provider.url.rfind("https://", 0) != 0) {
            return Failure{where + ": \"url\" must be an http or https address"};
        }
        // Without a path, a rule provider "ads" gets "rule_providers/ads.yaml". The two folders
        // keep a rule provider and a proxy provider of the same name from sharing a file.
        if (provider.path.empty()) {
            provider.path = std::string(rules ? "rule_providers/" : "proxy_providers/") + name + ".yaml";
        }
    } else if (provider.vehicle == "file") {
        if (provider.path.empty()) {
            return Failure{where + ": missing \"path\""};
        }
    } else if (provider.vehicle == "inline") {
        // A missing payload is kept as a null Json and is not a failure here.
        provider.inlinePayload = value.value("payload", Json());
    } else {
        return Failure{where + ": unsupported type " + provider.vehicle};
    }
    // An empty behavior is accepted for a rule provider. For a proxy provider the text is stored
    // unchecked.
    if (rules && !provider.behavior.empty() && provider.behavior != "domain" &&
        provider.behavior != "ipcidr" && provider.behavior != "classical") {
        return Failure{where + ": unsupported behavior " + provider.behavior};
    }
    return provider;
}

// proxy-providers or rule-providers: name -> provider.
Result<void> readProviders(const Json& config, const char* key, bool rules, EngineConfig& out) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) {
        return {};
    }
    if (!it->is_object()) {
        return Failure{std::string("\"") + key + "\" must be a mapping"};
    }
    for (const auto& [name, value] : it->items()) {
        auto provider = readProvider(name, value, rules);
        if (!provider) {
            return Failure{provider.message};
        }
        out.providers.push_back(std::move(*provider));
    }
    return {};
}

// proxies: a list of proxy records with names not used before.
Result<void> readProxies(const Json& config, EngineConfig& out, Names& names) {
    auto proxies = config.find("proxies");
    if (proxies == config.end() || proxies->is_null()) {
        return {};
    }
    if (!proxies->is_array()) {
        return Failure{"\"proxies\" must be a list"};
    }
    for (const auto& item : *proxies) {
        auto proxy = parseProxy(item);
        if (!proxy) {
            return Failure{proxy.message};
        }
        // The set already holds the built-in targets, so this catches a clash with those as well
        // as with an earlier proxy.
        if (!names.insert(proxy->name).second) {
            return Failure{"proxy " + proxy->name + ": the name is used twice"};
        }
        // Must come before the push: the current size is the position the proxy is about to take,
        // and the move empties the name used as key.
        out.proxyIndex.emplace(proxy->name, out.proxies.size());
        out.proxies.push_back(std::move(*proxy));
    }
    return {};
}

// Both kinds share one list, so the flag keeps them apart: a group cannot `use` a rule provider,
// nor a RULE-SET name a proxy provider.
std::set<std::string> providerNames(const EngineConfig& config, bool rules) {
    std::set<std::string> out;
    for (const auto& p : config.providers) {
        if (p.rules == rules) {
            out.insert(p.name);
        }
    }
    return out;
}

// Checks what can be judged from the entry alone, plus its providers, which are already read.
// Members in `proxies` are left to readGroups, since they may name groups further down the list.
Result<GroupDef> readGroup(const Json& item, const std::set<std::string>& proxyProviders) {
    if (!item.is_object()) {
        return Failure{"proxy group: every entry must be a mapping"};
    }
    GroupDef group;
    auto name = readRequiredText(item, "name", "proxy group");
    if (!name) {
        return Failure{name.message};
    }
    group.name = *name;
    const std::string where = "proxy group " + group.name;
    auto type = readText(item, "type", where);
    if (!type) {
        return Failure{type.message};
    }
    auto kind = parseGroupKind(*type);
    if (!kind) {
        return Failure{where + ": unsupported group type " + (type->empty() ? "(none)" : *type)};
    }
    group.kind = *kind;
    auto url = readText(item, "url", where);
    if (!url) {
        return Failure{url.message};
    }
    auto interval = readInt(item, "interval", 0, where);
    if (!interval) {
        return Failure{interval.message};
    }
    auto timeout = readInt(item, "timeout", 5000, where);
    if (!timeout) {
        return Failure{timeout.message};
    }
    auto hidden = readBool(item, "hidden", false, where);
    if (!hidden) {
        return Failure{hidden.message};
    }
    auto icon = readText(item, "icon", where);
    if (!icon) {
        return Failure{icon.message};
    }
    auto proxies = readTextList(item, "proxies", where);
    if (!proxies) {
        return Failure{proxies.message};
    }
    auto use = readTextList(item, "use", where);
    if (!use) {
        return Failure{use.message};
    }
    group.proxies = std::move(*proxies);
    group.use = std::move(*use);
    group.url = *url;
    group.interval = static_cast<int>(std::clamp(*interval, 0LL, static_cast<long long>(INT_MAX)));
    // Out-of-range timeouts are pulled in, not refused: 50 becomes 100 and 90000 becomes 60000. A
    // missing one is 5000.
    group.timeoutMs = static_cast<int>(std::clamp(*timeout, 100LL, 60000LL));
    group.hidden = *hidden;
    group.icon = *icon;
    if (group.proxies.empty() && group.use.empty()) {
        return Failure{where + ": needs \"proxies\" or \"use\""};
    }
    for (const auto& provider : group.use) {
        if (!proxyProviders.count(provider)) {
            return Failure{where + ": unknown proxy provider " + provider};
        }
    }
    return group;
}

// Groups may name groups, but never in a loop.
Result<void> checkGroupLoops(const EngineConfig& config) {
    std::map<std::string, int> state; // 1 visiting, 2 done
    std::string error;
    // Depth-first walk. With A listing B and B listing A, A is marked 1, then B, and B's member A
    // is found still at 1: "proxy group B: loop through A". A group listing itself is caught the
    // same way. It is a std::function because the lambda has to call itself.
    std::function<bool(const GroupDef&)> visit = [&](const GroupDef& group) {
        state[group.name] = 1;
        for (const auto& member : group.proxies) {
            const GroupDef* inner = config.findGroup(member);
            // Built-in targets and plain proxies are not groups, so they cannot continue a loop.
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
        // Marked done only after all its members, so a group reached by two separate paths is
        // walked once and not mistaken for a loop.
        state[group.name] = 2;
        return true;
    };
    for (const auto& group : config.groups) {
        if (state[group.name] == 0 && !visit(group)) {
            return Failure{error};
        }
    }
    return {};
}

// proxy-groups: groups with new names whose members are known, without loops.
Result<void> readGroups(const Json& config, EngineConfig& out, Names& names) {
    auto groups = config.find("proxy-groups");
    if (groups == config.end() || groups->is_null()) {
        return {};
    }
    if (!groups->is_array()) {
        return Failure{"\"proxy-groups\" must be a list"};
    }
    const std::set<std::string> proxyProviders = providerNames(out, false);
    for (const auto& item : *groups) {
        auto group = readGroup(item, proxyProviders);
        if (!group) {
            return Failure{group.message};
        }
        if (!names.insert(group->name).second) {
            return Failure{"proxy group " + group->name + ": the name is used twice"};
        }
        out.groupIndex.emplace(group->name, out.groups.size());
        out.groups.push_back(std::move(*group));
    }
    // A second pass, once all group names are in the set, so a group may list one defined after
    // it.
    for (const auto& group : out.groups) {
        for (const auto& member : group.proxies) {
            if (!names.count(member)) {
                return Failure{"proxy group " + group.name + ": unknown member " + member};
            }
        }
    }
    // Runs last because it needs the complete list and index of groups to follow members.
    return checkGroupLoops(out);
}

// The rule list, under `rulesKey`: every target known, every RULE-SET a rule provider.
Result<void> readRules(const Json& config, const std::string& rulesKey, EngineConfig& out,
                       const Names& names) {
    auto rules = config.find(rulesKey);
    if (rules == config.end() || rules->is_null()) {
        return {};
    }
    if (!rules->is_array()) {
        return Failure{"\"" + rulesKey + "\" must be a list"};
    }
    const std::set<std::string> ruleProviders = providerNames(out, true);
    for (const auto& item : *rules) {
        if (!item.is_string()) {
            return Failure{"rules: every rule must be a text"};
        }
        auto rule = parseRule(item.get<std::string>(), true);
        if (!rule) {
            return Failure{rule.message};
        }
        // GLOBAL is allowed as a rule target without being in the set, so a group may not list it
        // as a member unless a proxy or group of that name is defined.
        if (!names.count(rule->target) && rule->target != "GLOBAL") {
            return Failure{"rule \"" + item.get<std::string>() + "\": unknown target " + rule->target};
        }
        if (rule->kind == RuleKind::RuleSet && !ruleProviders.count(rule->payload)) {
            return Failure{"rule \"" + item.get<std::string>() + "\": unknown rule provider " +
                           rule->payload};
        }
        out.rules.push_back(std::move(*rule));
    }
    // Built once the list is complete, from the rules in their final order; code that changes the
    // rules afterwards has to build it again. With no rule list the function returns earlier and
    // the index keeps its default.
    out.ruleIndex = buildRuleIndex(out.rules);
    return {};
}

} // namespace

// `rulesKey` names the key that holds the rule list, so a caller can keep it under another name
// than "rules". On failure the half-filled configuration is dropped and only the message comes
// back.
Result<EngineConfig> parseConfig(const Json& config, const std::string& rulesKey) {
    // A null document counts as an empty configuration. No section reader runs, so its values are
    // the ones EngineConfig itself starts with.
    if (config.is_null()) {
        return EngineConfig{};
    }
    if (!config.is_object()) {
        return Failure{"configuration must be a mapping"};
    }
    // Section by section, in this order: a fault is named as the first one met.
    EngineConfig out;
    // Passed on through proxies and groups, which add to it, to the rules, which only read it.
    // Moving the rules earlier would make their targets unknown.
    Names names(builtinTargets());
    if (auto done = readGeneral(config, out); !done) {
        return Failure{done.message};
    }
    if (auto done = readHosts(config, out); !done) {
        return Failure{done.message};
    }
    if (auto done = readProviders(config, "proxy-providers", false, out); !done) {
        return Failure{done.message};
    }
    if (auto done = readProviders(config, "rule-providers", true, out); !done) {
        return Failure{done.message};
    }
    if (auto done = readProxies(config, out, names); !done) {
        return Failure{done.message};
    }
    if (auto done = readGroups(config, out, names); !done) {
        return Failure{done.message};
    }
    if (auto done = readRules(config, rulesKey, out, names); !done) {
        return Failure{done.message};
    }
    return out;
}

} // namespace nuvora::engine
