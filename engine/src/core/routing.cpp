/*
 * Decides where a connection goes: straight out, refused, or through a chain of proxies.
 * Router::route copies the mode, finds the first matching rule through a Lookup and a RuleIndex,
 * and hands that rule's target to resolveName, which walks groups down to concrete proxies and
 * fills the Route. Group picks and measured delays live in the Router behind one mutex, while
 * configuration and provider lists come in with the Runtime on every call. Helpers that take the
 * mutex must not be called with it held. A failed resolution is reported through route.error.
 */
#include "core/routing.h"

#include "core/util.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

namespace nuvora::engine {

namespace {

// Both ends of a range count, so {80, 80} covers one port and {8000, 8100} covers 8000 and 8100
// too. An empty list matches nothing.
bool inPorts(const std::vector<std::pair<int, int>>& ports, int port) {
    for (const auto& [lo, hi] : ports) {
        if (port >= lo && port <= hi) {
            return true;
        }
    }
    return false;
}

} // namespace

// Replaces the picks and the mode under one lock, so no reader sees the new mode with the old
// picks. Measured delays are kept, as they are stored by member name.
void Router::reset(std::map<std::string, std::string> selected, std::string mode) {
    std::lock_guard lock(_mutex);
    _selected = std::move(selected);
    _mode = std::move(mode);
}

// The text is not checked here: route() compares it with "direct" and "global" and treats anything
// else as rule mode.
void Router::setMode(std::string mode) {
    std::lock_guard lock(_mutex);
    _mode = std::move(mode);
}

// Checks the group's kind and the membership first and takes the lock only to store the pick, so a
// failure leaves the earlier pick in place.
Result<void> Router::select(const Runtime& runtime, const std::string& groupName,
                            const std::string& proxyName) {
    std::vector<std::string> all;
    // A configured group named GLOBAL is found here and takes precedence over the built-in one, so
    // it must be a Selector like the others.
    if (const GroupDef* def = runtime.config.findGroup(groupName)) {
        if (def->kind != GroupKind::Selector) {
            return Failure{"group " + groupName + " is not a Selector"};
        }
        all = members(runtime, *def);
    } else if (groupName == "GLOBAL") {
        all = globalMembers(runtime);
    } else {
        return Failure{"group " + groupName + " not found"};
    }
    if (std::find(all.begin(), all.end(), proxyName) == all.end()) {
        return Failure{"proxy " + proxyName + " is not in group " + groupName};
    }
    std::lock_guard lock(_mutex);
    _selected[groupName] = proxyName;
    return {};
}

void Router::recordDelay(const std::string& member, int delayMs) {
    std::lock_guard lock(_mutex);
    _delays[member] = delayMs;
}

// Collects names in the order groups, own proxies, provider proxies, keeping the first occurrence
// of a name. The order matters, because the first entry is what a group falls back to when it has
// no valid pick.
std::vector<std::string> Router::globalMembers(const Runtime& runtime) {
    std::vector<std::string> all;
    std::set<std::string> seen;
    for (const auto& group : runtime.config.groups) {
        // GLOBAL is left out so that the group does not become a member of itself.
        if (group.name != "GLOBAL" && seen.insert(group.name).second) {
            all.push_back(group.name);
        }
    }
    for (const auto& proxy : runtime.config.proxies) {
        if (seen.insert(proxy.name).second) {
            all.push_back(proxy.name);
        }
    }
    for (const auto& [provider, proxies] : runtime.providerProxies) {
        for (const auto& proxy : proxies) {
            if (seen.insert(proxy.name).second) {
                all.push_back(proxy.name);
            }
        }
    }
    all.push_back("DIRECT");
    all.push_back("REJECT");
    return all;
}

void Runtime::setProviderRules(const std::string& provider, std::vector<RuleDef> rules) {
    // The index has to be built before the move on the next line empties `rules`. Both entries are
    // replaced together because the index refers to rules by their position in the list.
    providerRuleIndexes[provider] = buildRuleIndex(rules);
    providerRules[provider] = std::move(rules);
}

// The index stores a provider name and a position in its list, so a new list can make old
// positions wrong and change which provider owns a shared name. It is therefore rebuilt over all
// providers, not just this one.
void Runtime::setProviderProxies(const std::string& provider, std::vector<ProxyDef> proxies) {
    providerProxies[provider] = std::move(proxies);
    // In the order a search of providerProxies meets them: the first entry of a name wins.
    providerProxyIndex.clear();
    for (const auto& [name, list] : providerProxies) {
        for (size_t i = 0; i < list.size(); ++i) {
            providerProxyIndex.try_emplace(list[i].name, name, i);
        }
    }
}

// Writes proxies first, then the two built-in targets, then groups. "now" is asked with an empty
// host, so for a LoadBalance group it shows the member an empty host hashes to, not the one a
// given connection will use; for a Relay it is empty.
Json Router::proxiesReport(const Runtime& runtime) {
    const EngineConfig& config = runtime.config;
    // Built with hashed lookups: a Json object looks its keys up one by one.
    JsonObjectBuilder out;
    const std::vector<std::string> globalAll = globalMembers(runtime);
    for (const auto& name : globalAll) {
        if (const ProxyDef* proxy = findProxy(runtime, name)) {
            out[name] = {{"name", name}, {"type", proxy->reportType()}};
        }
    }
    out["DIRECT"] = {{"name", "DIRECT"}, {"type", "Direct"}};
    out["REJECT"] = {{"name", "REJECT"}, {"type", "Reject"}};
    for (const auto& group : config.groups) {
        std::string url = group.url.empty() ? runtime.testUrl : group.url;
        out[group.name] = {{"name", group.name},
                           {"type", groupKindName(group.kind)},
                           {"all", members(runtime, group)},
                           {"now", currentChoice(runtime, group, "")},
                           {"hidden", group.hidden},
                           {"testUrl", url},
                           {"icon", group.icon}};
    }
    // The built-in GLOBAL exists only when the configuration defines none. Its member list is
    // filled in here because currentChoice takes group.proxies as it stands for this group.
    if (!config.findGroup("GLOBAL")) {
        GroupDef global;
        global.name = "GLOBAL";
        global.proxies = globalAll;
        out["GLOBAL"] = {{"name", "GLOBAL"}, {"type", "Selector"},
                         {"all", globalAll}, {"now", currentChoice(runtime, global, "")},
                         {"hidden", false},  {"testUrl", runtime.testUrl},
                         {"icon", ""}};
    }
    return out.take();
}

// Tries the exact name first, then the wildcard patterns in the container's order. The pointer
// leads into runtime.config and lives only as long as that entry; null means no entry applies.
const std::vector<std::string>* hostsEntry(const Runtime& runtime, const std::string& host) {
    const auto& hosts = runtime.config.hosts;
    if (auto it = hosts.find(host); it != hosts.end()) {
        return &it->second;
    }
    for (const auto& [pattern, addresses] : hosts) {
        // The part after the two-character prefix is compared as a domain suffix. For host
        // "example.com", "+.example.com" applies, but "*.example.com" does not, as it covers only
        // names below the domain.
        if ((pattern.rfind("+.", 0) == 0 || pattern.rfind("*.", 0) == 0) &&
            domainSuffix(host, pattern.substr(2)) && (pattern[0] == '+' || host != pattern.substr(2))) {
            return &addresses;
        }
    }
    return nullptr;
}

// Answers from the literal itself, then the hosts table, then the system resolver. A matching
// hosts entry ends the search even if its address list is empty, and `error` is passed on only to
// the system resolver.
std::vector<std::string> resolveHost(const Runtime& runtime, const std::string& name, std::string& error) {
    std::string host = lower(name);
    if (net::isIpLiteral(host)) {
        return {host};
    }
    if (const auto* ips = hostsEntry(runtime, host)) {
        return *ips;
    }
    return net::resolveSystem(host, error);
}

// Duplicates are kept, and a provider with no loaded list adds nothing. The order decides ties and
// fallbacks in currentChoice.
std::vector<std::string> Router::members(const Runtime& runtime, const GroupDef& group) {
    std::vector<std::string> out = group.proxies;
    for (const auto& provider : group.use) {
        auto it = runtime.providerProxies.find(provider);
        if (it != runtime.providerProxies.end()) {
            for (const auto& proxy : it->second) {
                out.push_back(proxy.name);
            }
        }
    }
    return out;
}

// The configuration's own proxies win over provider proxies of the same name. The returned pointer
// leads into the Runtime's lists, so it must not be kept across setProviderProxies.
const ProxyDef* Router::findProxy(const Runtime& runtime, const std::string& name) {
    if (const ProxyDef* proxy = runtime.config.findProxy(name)) {
        return proxy;
    }
    auto it = runtime.providerProxyIndex.find(name);
    if (it == runtime.providerProxyIndex.end()) {
        return nullptr;
    }
    auto proxies = runtime.providerProxies.find(it->second.first);
    // The stored position is checked against the list's present length before it is used, so an
    // index entry that no longer fits gives null instead of reading past the end.
    return proxies == runtime.providerProxies.end() || it->second.second >= proxies->second.size()
               ? nullptr
               : &proxies->second[it->second.second];
}

// Gives the member a group uses now, or an empty string when it has no members or is a Relay. The
// member list is built before the lock is taken; the lock covers the reads of _selected and
// _delays.
std::string Router::currentChoice(const Runtime& runtime, const GroupDef& group, const std::string& host) {
    std::vector<std::string> all = group.name == "GLOBAL" && !runtime.config.findGroup("GLOBAL")
                                       ? group.proxies
                                       : members(runtime, group);
    if (all.empty()) {
        return "";
    }
    std::lock_guard lock(_mutex);
    switch (group.kind) {
    case GroupKind::Selector: {
        auto it = _selected.find(group.name);
        // A stored pick counts only while it is still a member. After a provider update drops it,
        // the group uses its first member, and the pick applies again if the name comes back.
        if (it != _selected.end() && std::find(all.begin(), all.end(), it->second) != all.end()) {
            return it->second;
        }
        return all.front();
    }
    case GroupKind::URLTest: {
        // The fastest member that passed its last check; untested members count as healthy.
        std::string best;
        int bestDelay = 0;
        for (const auto& name : all) {
            auto it = _delays.find(name);
            // Only positive delays compete, and the strict comparison lets the earlier member win
            // a tie. With A untested, B at 120, C at 80 and D at 0, C is chosen. If no member has
            // a positive delay, the case falls through to Fallback, which takes the first untested
            // one.
            if (it != _delays.end() && it->second > 0 && (best.empty() || it->second < bestDelay)) {
                best = name;
                bestDelay = it->second;
            }
        }
        if (!best.empty()) {
            return best;
        }
        [[fallthrough]];
    }
    // Takes the first member in list order that has not failed, however slow it is: with A at 0, B
    // untested and C at 50, the answer is B. If all have failed, the first member is used so that
    // a non-empty group still gives a name.
    case GroupKind::Fallback: {
        for (const auto& name : all) {
            auto it = _delays.find(name);
            if (it == _delays.end() || it->second > 0) {
                return name;
            }
        }
        return all.front();
    }
    case GroupKind::LoadBalance:
        // The same host keeps the same member as long as the list is unchanged; adding or removing
        // a member can move many hosts. The early return for an empty list keeps the modulo from
        // dividing by zero.
        return all[std::hash<std::string>{}(host) % all.size()];
    case GroupKind::Relay:
        return "";
    }
    return all.front();
}

// Follows `name` recursively, adding each visited name to route.chains from the root down and the
// proxies to dial to route.hops. If group Auto currently picks HK, the chains are {Auto, HK} and
// the hops {HK}. On success, empty hops without `reject` mean a direct connection. False means
// route.error is set, though chains and hops may be partly filled.
bool Router::resolveName(const Runtime& runtime, const std::string& name, const std::string& host,
                         Route& route, int depth) {
    // This also ends groups that refer to each other in a circle, which would otherwise recurse
    // without end.
    if (depth > 32) {
        route.error = "proxy groups nest too deeply";
        return false;
    }
    route.chains.push_back(name);
    if (name == "DIRECT" || name == "PASS" || name == "COMPATIBLE") {
        return true;
    }
    if (name == "REJECT" || name == "REJECT-DROP") {
        route.reject = true;
        return true;
    }
    const GroupDef* group = runtime.config.findGroup(name);
    // Declared outside the branch below because `group` may point to it for the rest of the
    // function.
    GroupDef global;
    if (!group && name == "GLOBAL") {
        global.name = "GLOBAL";
        global.proxies = globalMembers(runtime);
        group = &global;
    }
    if (group) {
        // Each member is resolved into its own Route and only its hops are joined on, in member
        // order, so route.chains stops at the relay's name. A member that resolves to DIRECT adds
        // no hop, and one that rejects makes the whole relay reject.
        if (group->kind == GroupKind::Relay) {
            for (const auto& member : members(runtime, *group)) {
                Route inner;
                if (!resolveName(runtime, member, host, inner, depth + 1)) {
                    route.error = inner.error;
                    return false;
                }
                if (inner.reject) {
                    route.reject = true;
                    return true;
                }
                route.hops.insert(route.hops.end(), inner.hops.begin(), inner.hops.end());
            }
            // With no hops the route would read as a direct connection, so a relay that is empty
            // or made only of DIRECT members is an error.
            if (route.hops.empty()) {
                route.error = "relay " + name + " has no proxies";
                return false;
            }
            return true;
        }
        std::string choice = currentChoice(runtime, *group, host);
        if (choice.empty()) {
            // An empty group must not silently send traffic direct.
            route.error = "group " + name + " has no proxies";
            return false;
        }
        return resolveName(runtime, choice, host, route, depth + 1);
    }
    if (const ProxyDef* proxy = findProxy(runtime, name)) {
        // The proxy is added before the dialable check, so a failed route still names the proxy it
        // ended at.
        route.hops.push_back(*proxy);
        if (!proxy->dialable()) {
            route.error =
                "proxy " + proxy->name + " of type " + proxy->type + " cannot be dialled by this engine";
            return false;
        }
        return true;
    }
    route.error = "unknown proxy " + name;
    return false;
}

namespace {

// What the rules ask of one connection, worked out once: the host in lower case
// and its label suffixes, its address (or, only when a rule needs them, the
// addresses it resolves to) and the source address.
struct Lookup {
    // Both are references, so a Lookup must not outlive the Runtime and Inbound it was made from.
    const Runtime& runtime;
    const Inbound& inbound;
    std::string host;
    // Has to stay declared after `host`: members are initialised in declaration order, and this
    // one is computed from it.
    bool isIp = false;
    std::vector<IpAddress> ips; // the literal, or the resolved addresses
    bool resolved = false;
    std::optional<IpAddress> source;
    bool sourceParsed = false;

    Lookup(const Runtime& r, const Inbound& in)
        : runtime(r)
        , inbound(in)
        , host(lower(in.target.host))
        , isIp(net::isIpLiteral(host)) {
        if (isIp) {
            if (auto ip = IpAddress::parse(host)) {
                ips.push_back(*ip);
            }
        }
    }

    // A name's addresses, resolved at most once, when the first rule needs them.
    const std::vector<IpAddress>& resolvedIps() {
        if (!isIp && !resolved) {
            // Set before resolving, so a name that fails to resolve is not tried again for each
            // later rule. The error text is dropped; the list just stays empty and network rules
            // do not match.
            resolved = true;
            std::string error;
            for (const auto& text : resolveHost(runtime, host, error)) {
                if (auto ip = IpAddress::parse(text)) {
                    ips.push_back(*ip);
                }
            }
        }
        return ips;
    }

    const std::optional<IpAddress>& sourceIp() {
        // The separate flag tells an address not yet parsed from one that failed to parse, which
        // also leaves `source` empty.
        if (!sourceParsed) {
            sourceParsed = true;
            source = IpAddress::parse(inbound.sourceIp);
        }
        return source;
    }
};

// Doubles as "no match" and as the starting value for std::min below, so it must compare greater
// than any real rule position.
constexpr size_t noRule = RuleIndex::none;

// Declared ahead because it and ruleMatches call each other: a RULE-SET rule runs firstMatch over
// its provider's rules.
size_t firstMatch(const std::vector<RuleDef>& rules, const RuleIndex& index, Lookup& lookup, bool noResolve,
                  bool nested);

// One rule, as the list is walked; `noResolve` comes from an enclosing RULE-SET.
bool ruleMatches(const RuleDef& rule, Lookup& lookup, bool noResolve) {
    noResolve = noResolve || rule.noResolve;
    switch (rule.kind) {
    case RuleKind::Domain:
        return !lookup.isIp && lookup.host == rule.match;
    case RuleKind::DomainSuffix:
        return !lookup.isIp && domainSuffix(lookup.host, rule.match);
    case RuleKind::DomainKeyword:
        return !lookup.isIp && lookup.host.find(rule.match) != std::string::npos;
    case RuleKind::IpCidr:
    case RuleKind::IpCidr6:
        // no-resolve only keeps a name from being resolved for this rule; a target that is already
        // an IP address is still compared.
        if (!lookup.isIp && noResolve) {
            return false;
        }
        for (const auto& ip : lookup.resolvedIps()) {
            if (rule.cidr->contains(ip)) {
                return true;
            }
        }
        return false;
    case RuleKind::SrcIpCidr: {
        const auto& source = lookup.sourceIp();
        return source && rule.cidr->contains(*source);
    }
    case RuleKind::DstPort:
        return inPorts(rule.ports, lookup.inbound.target.port);
    case RuleKind::SrcPort:
        return inPorts(rule.ports, lookup.inbound.sourcePort);
    case RuleKind::RuleSet: {
        auto rules = lookup.runtime.providerRules.find(rule.payload);
        // A RULE-SET whose provider has no rules loaded matches nothing, and the walk goes on to
        // the next rule.
        if (rules == lookup.runtime.providerRules.end()) {
            return false;
        }
        static const RuleIndex unindexed;
        auto index = lookup.runtime.providerRuleIndexes.find(rule.payload);
        const RuleIndex& inner =
            index == lookup.runtime.providerRuleIndexes.end() ? unindexed : index->second;
        // Passing `nested` as true makes the inner walk skip further RULE-SETs, so the recursion
        // is one level deep even if a set names itself.
        return firstMatch(rules->second, inner, lookup, noResolve, true) != noRule;
    }
    case RuleKind::Match:
        return true;
    case RuleKind::GeoIp:
    case RuleKind::GeoSite:
    case RuleKind::Never:
        return false; // no geodata or process data here
    }
    return false;
}

// The first network rule the addresses fall in; with `resolvingOnly`, only rules
// without no-resolve count.
size_t firstNetwork(const RuleIndex& index, const std::vector<IpAddress>& ips, bool resolvingOnly) {
    size_t best = noRule;
    for (const auto& networks : index.networks) {
        for (const auto& ip : ips) {
            if (ip.v6 != networks.v6) {
                continue;
            }
            auto hit = networks.byAddress.find(RuleIndex::networkKey(ip.bytes, ip.v6, networks.bits));
            if (hit != networks.byAddress.end()) {
                best = std::min(best, resolvingOnly ? hit->second.resolving : hit->second.any);
            }
        }
    }
    return best;
}

// The position of the first rule of `rules` that matches, or noRule. The indexes
// give the first DOMAIN, DOMAIN-SUFFIX and network rule that match; the other
// rules are tried in order only before that position. A name is resolved only
// where the walk reaches its first network rule, as a rule-by-rule walk would.
// Nested (the rules of a RULE-SET), inner RULE-SETs are skipped.
size_t firstMatch(const std::vector<RuleDef>& rules, const RuleIndex& index, Lookup& lookup, bool noResolve,
                  bool nested) {
    // Without a usable index the rules are tried one by one. Only the number of rules is compared,
    // so a list and its index must be replaced together, as setProviderRules does.
    if (!index.built || index.count != rules.size()) {
        for (size_t position = 0; position < rules.size(); ++position) {
            const RuleDef& rule = rules[position];
            if (!(nested && rule.kind == RuleKind::RuleSet) && ruleMatches(rule, lookup, noResolve)) {
                return position;
            }
        }
        return noRule;
    }
    size_t best = noRule;
    bool networksDone = true;
    if (lookup.isIp) {
        // A literal address needs no resolving, so no-resolve rules count as well, and
        // networksDone stays true.
        best = firstNetwork(index, lookup.ips, false);
    } else {
        if (auto it = index.domains.find(lookup.host); it != index.domains.end()) {
            best = it->second;
        }
        if (!index.suffixes.empty()) {
            const std::string& host = lookup.host;
            for (size_t from = 0; from != std::string::npos;) {
                if (auto it = index.suffixes.find(from == 0 ? host : host.substr(from));
                    it != index.suffixes.end()) {
                    best = std::min(best, it->second);
                }
                size_t dot = host.find('.', from);
                from = dot == std::string::npos ? std::string::npos : dot + 1;
            }
        }
        // There is nothing to resolve for when an enclosing RULE-SET forbids it or when every
        // network rule carries no-resolve.
        networksDone = noResolve || index.firstResolving == noRule;
    }
    // Resolves the name only if the first network rule that may do so lies before `before`. With a
    // domain hit at 5 and that rule at 8, no lookup is made; with that rule at 3, the name is
    // resolved and `best` may drop to 3 or 4.
    auto reachNetworks = [&](size_t before) {
        if (!networksDone && index.firstResolving < before) {
            networksDone = true;
            best = std::min(best, firstNetwork(index, lookup.resolvedIps(), true));
        }
    };
    const uint64_t hostLetters = lookup.isIp ? 0 : RuleIndex::lettersOf(lookup.host);
    // The early break relies on these entries being in ascending order of position.
    for (const RuleIndex::Other& other : index.others) {
        const size_t position = other.position;
        // Must come before the comparison below, since a network hit can lower `best` to a
        // position ahead of this rule.
        reachNetworks(std::min(position, best));
        if (position >= best) {
            break;
        }
        if (other.keyword) {
            // The letter masks give a cheap first test: if the keyword has a letter bit that the
            // host lacks, it cannot occur in the host, and the substring search is skipped.
            if (!lookup.isIp && (other.letters & ~hostLetters) == 0 &&
                lookup.host.find(other.match) != std::string::npos) {
                return position;
            }
            continue;
        }
        const RuleDef& rule = rules[position];
        if (!(nested && rule.kind == RuleKind::RuleSet) && ruleMatches(rule, lookup, noResolve)) {
            return position;
        }
    }
    // A network rule behind the last of the other rules has not been reached by the loop, so it
    // gets its turn here.
    reachNetworks(best);
    return best;
}

} // namespace

Route Router::route(const Runtime& runtime, const Inbound& inbound) {
    std::string mode;
    {
        // The mode is copied and the lock released at once, because resolveName reaches
        // currentChoice, which locks the same non-recursive mutex.
        std::lock_guard lock(_mutex);
        mode = _mode;
    }
    Route route;
    if (mode == "direct") {
        route.rule = "Direct";
        route.chains = {"DIRECT"};
        return route;
    }
    // Stays in force when no rule matches: the connection goes direct and is reported as "Match".
    std::string target = "DIRECT";
    if (mode == "global") {
        route.rule = "Global";
        target = "GLOBAL";
    } else {
        Lookup lookup(runtime, inbound);
        const auto& rules = runtime.config.rules;
        const size_t position = firstMatch(rules, runtime.config.ruleIndex, lookup, false, false);
        if (position != noRule) {
            const RuleDef& rule = rules[position];
            route.rule = rule.reportName();
            route.rulePayload = rule.kind == RuleKind::Match ? "" : rule.payload;
            target = rule.target;
        } else {
            route.rule = "Match";
        }
    }
    // The lower-case host makes a LoadBalance group pick the same member however the name was
    // typed. The return value is not needed, as a failure is already in route.error.
    resolveName(runtime, target, lower(inbound.target.host), route, 0);
    // resolveName lists names root first, so {Auto, HK} becomes {HK, Auto} for the report.
    std::reverse(route.chains.begin(), route.chains.end());
    return route;
}

// Skips the mode and the rules and starts at `name`. As in route(), a failure shows only in
// route.error.
Route Router::routeTo(const Runtime& runtime, const std::string& name, const std::string& host) {
    Route route;
    resolveName(runtime, name, host, route, 0);
    return route;
}

} // namespace nuvora::engine
