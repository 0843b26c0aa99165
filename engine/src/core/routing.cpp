#include "core/routing.h"

#include "core/util.h"

#include <algorithm>
#include <functional>
#include <set>

namespace nuvora::engine {

namespace {

bool inPorts(const std::vector<std::pair<int, int>>& ports, int port) {
    for (const auto& [lo, hi] : ports) {
        if (port >= lo && port <= hi) {
            return true;
        }
    }
    return false;
}

} // namespace

void Router::reset(std::map<std::string, std::string> selected, std::string mode) {
    std::lock_guard lock(_mutex);
    _selected = std::move(selected);
    _mode = std::move(mode);
}

void Router::setMode(std::string mode) {
    std::lock_guard lock(_mutex);
    _mode = std::move(mode);
}

Result<void> Router::select(const Runtime& runtime, const std::string& groupName,
                            const std::string& proxyName) {
    std::vector<std::string> all;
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

std::vector<std::string> Router::globalMembers(const Runtime& runtime) {
    std::vector<std::string> all;
    std::set<std::string> seen;
    for (const auto& group : runtime.config.groups) {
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

Json Router::proxiesReport(const Runtime& runtime) {
    const EngineConfig& config = runtime.config;
    Json out = Json::object();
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
    if (!config.findGroup("GLOBAL")) {
        GroupDef global;
        global.name = "GLOBAL";
        global.proxies = globalAll;
        out["GLOBAL"] = {{"name", "GLOBAL"}, {"type", "Selector"},
                         {"all", globalAll}, {"now", currentChoice(runtime, global, "")},
                         {"hidden", false},  {"testUrl", runtime.testUrl},
                         {"icon", ""}};
    }
    return out;
}

const std::vector<std::string>* hostsEntry(const Runtime& runtime, const std::string& host) {
    const auto& hosts = runtime.config.hosts;
    if (auto it = hosts.find(host); it != hosts.end()) {
        return &it->second;
    }
    for (const auto& [pattern, addresses] : hosts) {
        if ((pattern.rfind("+.", 0) == 0 || pattern.rfind("*.", 0) == 0) &&
            domainSuffix(host, pattern.substr(2)) && (pattern[0] == '+' || host != pattern.substr(2))) {
            return &addresses;
        }
    }
    return nullptr;
}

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

const ProxyDef* Router::findProxy(const Runtime& runtime, const std::string& name) {
    if (const ProxyDef* proxy = runtime.config.findProxy(name)) {
        return proxy;
    }
    for (const auto& [provider, proxies] : runtime.providerProxies) {
        for (const auto& proxy : proxies) {
            if (proxy.name == name) {
                return &proxy;
            }
        }
    }
    return nullptr;
}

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
        return all[std::hash<std::string>{}(host) % all.size()];
    case GroupKind::Relay:
        return "";
    }
    return all.front();
}

bool Router::resolveName(const Runtime& runtime, const std::string& name, const std::string& host,
                         Route& route, int depth) {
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
    GroupDef global;
    if (!group && name == "GLOBAL") {
        global.name = "GLOBAL";
        global.proxies = globalMembers(runtime);
        group = &global;
    }
    if (group) {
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

bool Router::ruleMatches(const Runtime& runtime, const RuleDef& rule, const Inbound& inbound,
                         std::vector<std::string>& ips, bool& resolved) {
    const std::string host = lower(inbound.target.host);
    const bool isIp = net::isIpLiteral(host);
    auto needIps = [&]() -> const std::vector<std::string>& {
        if (isIp) {
            if (ips.empty()) {
                ips.push_back(host);
            }
        } else if (!resolved && !rule.noResolve) {
            resolved = true;
            std::string error;
            ips = resolveHost(runtime, host, error);
        }
        return ips;
    };
    switch (rule.kind) {
    case RuleKind::Domain:
        return !isIp && host == lower(rule.payload);
    case RuleKind::DomainSuffix:
        return !isIp && domainSuffix(host, lower(rule.payload));
    case RuleKind::DomainKeyword:
        return !isIp && host.find(lower(rule.payload)) != std::string::npos;
    case RuleKind::IpCidr:
    case RuleKind::IpCidr6:
        if (!isIp && rule.noResolve) {
            return false;
        }
        for (const auto& ip : needIps()) {
            if (rule.cidr->contains(ip)) {
                return true;
            }
        }
        return false;
    case RuleKind::SrcIpCidr:
        return rule.cidr->contains(inbound.sourceIp);
    case RuleKind::DstPort:
        return inPorts(rule.ports, inbound.target.port);
    case RuleKind::SrcPort:
        return inPorts(rule.ports, inbound.sourcePort);
    case RuleKind::RuleSet: {
        auto it = runtime.providerRules.find(rule.payload);
        if (it == runtime.providerRules.end()) {
            return false;
        }
        for (const auto& inner : it->second) {
            RuleDef copy = inner;
            copy.noResolve = copy.noResolve || rule.noResolve;
            if (inner.kind != RuleKind::RuleSet && ruleMatches(runtime, copy, inbound, ips, resolved)) {
                return true;
            }
        }
        return false;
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

Route Router::route(const Runtime& runtime, const Inbound& inbound) {
    std::string mode;
    {
        std::lock_guard lock(_mutex);
        mode = _mode;
    }
    Route route;
    if (mode == "direct") {
        route.rule = "Direct";
        route.chains = {"DIRECT"};
        return route;
    }
    std::string target = "DIRECT";
    if (mode == "global") {
        route.rule = "Global";
        target = "GLOBAL";
    } else {
        std::vector<std::string> ips;
        bool resolved = false;
        bool matched = false;
        for (const auto& rule : runtime.config.rules) {
            if (ruleMatches(runtime, rule, inbound, ips, resolved)) {
                route.rule = rule.reportName();
                route.rulePayload = rule.kind == RuleKind::Match ? "" : rule.payload;
                target = rule.target;
                matched = true;
                break;
            }
        }
        if (!matched) {
            route.rule = "Match";
        }
    }
    resolveName(runtime, target, lower(inbound.target.host), route, 0);
    std::reverse(route.chains.begin(), route.chains.end());
    return route;
}

Route Router::routeTo(const Runtime& runtime, const std::string& name, const std::string& host) {
    Route route;
    resolveName(runtime, name, host, route, 0);
    return route;
}

} // namespace nuvora::engine
