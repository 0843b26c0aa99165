#pragma once

#include "core/config.h"
#include "core/net.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvora::engine {

// A configuration as it runs: the checked set-up plus what providers brought in.
struct Runtime {
    EngineConfig config;
    std::map<std::string, std::vector<ProxyDef>> providerProxies;
    std::map<std::string, std::vector<RuleDef>> providerRules;
    std::map<std::string, RuleIndex> providerRuleIndexes; // of providerRules, by provider
    // Each provider proxy name's first entry (provider, position) in providerProxies.
    std::unordered_map<std::string, std::pair<std::string, size_t>> providerProxyIndex;
    std::string testUrl;

    // Sets a provider's rules and their index.
    void setProviderRules(const std::string& provider, std::vector<RuleDef> rules);
    // Sets a provider's proxies and indexes every provider proxy name again.
    void setProviderProxies(const std::string& provider, std::vector<ProxyDef> proxies);
};

// Where one connection goes.
struct Route {
    bool reject = false;
    std::string error;               // the route cannot be dialled (unsupported proxy, empty group)
    std::vector<ProxyDef> hops;      // empty: direct
    std::vector<std::string> chains; // leaf first, as connection reports show it
    std::string rule;
    std::string rulePayload;
};

// What an inbound connection asked for.
struct Inbound {
    Target target;
    std::string network = "tcp";
    std::string type; // "HTTP", "HTTPS" (CONNECT), "SOCKS4", "SOCKS5"
    std::string sourceIp;
    uint16_t sourcePort = 0;
};

// The runtime in force. Readers take a snapshot and keep it as long as they
// need; each set-up starts a new generation, so work begun for an older one
// (a provider download) cannot change the newer.
class RuntimeStore final {
public:
    RuntimeStore()
        : _runtime(std::make_shared<Runtime>()) {}

    std::shared_ptr<const Runtime> current() const {
        std::lock_guard lock(_mutex);
        return _runtime;
    }
    // Puts a new set-up in force; returns its generation.
    uint64_t install(std::shared_ptr<const Runtime> runtime) {
        std::lock_guard lock(_mutex);
        _runtime = std::move(runtime);
        return ++_generation;
    }
    // Changes a copy of the runtime and puts it in force, only while `generation` is current.
    bool update(uint64_t generation, const std::function<void(Runtime&)>& change) {
        std::lock_guard lock(_mutex);
        if (generation != _generation) {
            return false;
        }
        auto next = std::make_shared<Runtime>(*_runtime);
        change(*next);
        _runtime = std::move(next);
        return true;
    }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<const Runtime> _runtime;
    uint64_t _generation = 0;
};

// The addresses of a hosts entry (exact or wildcard), or null when none matches.
const std::vector<std::string>* hostsEntry(const Runtime& runtime, const std::string& host);
// IP literals as they are, then hosts entries, then the system resolver.
std::vector<std::string> resolveHost(const Runtime& runtime, const std::string& host, std::string& error);

} // namespace nuvora::engine
