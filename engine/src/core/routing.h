#pragma once

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nuvora::engine {

// Picks where connections go: the mode, the rules, and each group's current
// choice (a Selector's pick, the delays measured for URLTest and Fallback).
class Router final {
public:
    // A new set-up: its mode and the Selector picks it brings.
    void reset(std::map<std::string, std::string> selected, std::string mode);
    void setMode(std::string mode);
    // Picks `proxy` in the Selector `group` (or the built-in GLOBAL).
    Result<void> select(const Runtime& runtime, const std::string& group, const std::string& proxy);
    // A member's last measured delay in ms; 0 or less when it failed.
    void recordDelay(const std::string& member, int delayMs);

    // The route of one connection under the mode and the rules; chains leaf first.
    Route route(const Runtime& runtime, const Inbound& inbound);
    // The route through one proxy or group for a connection to `host`; chains root first.
    Route routeTo(const Runtime& runtime, const std::string& name, const std::string& host);
    // Every proxy and group as getProxies reports them.
    Json proxiesReport(const Runtime& runtime);

    // A group's members, its own then its providers' proxies.
    static std::vector<std::string> members(const Runtime& runtime, const GroupDef& group);
    // Every group and proxy, then DIRECT and REJECT: the members of the built-in GLOBAL group.
    static std::vector<std::string> globalMembers(const Runtime& runtime);
    static const ProxyDef* findProxy(const Runtime& runtime, const std::string& name);

private:
    std::string currentChoice(const Runtime& runtime, const GroupDef& group, const std::string& host);
    bool resolveName(const Runtime& runtime, const std::string& name, const std::string& host, Route& route,
                     int depth);

    std::mutex _mutex;
    std::map<std::string, std::string> _selected;
    std::map<std::string, int> _delays;
    std::string _mode = "rule";
};

} // namespace nuvora::engine
