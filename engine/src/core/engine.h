#pragma once

#include "core/config.h"
#include "core/home_dir.h"
#include "core/json.h"
#include "core/net.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nuvora::engine {

class MixedListener;

// A configuration as it runs: the checked set-up plus what providers brought in.
struct Runtime {
    EngineConfig config;
    std::map<std::string, std::vector<ProxyDef>> providerProxies;
    std::map<std::string, std::vector<RuleDef>> providerRules;
    std::string testUrl;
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

// The proxy engine's core: handles control requests, owns the mixed port,
// routes connections and reports them. One lives for the whole process.
class Engine final {
public:
    using PushFn = std::function<void(const Json& message)>; // {"type","data"}

    explicit Engine(PushFn push);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Answers one request {"method","data","id"} with {"method","data","id","code"}.
    Json handle(const Json& request);

    // Engine log line; pushed while logging is on and at or above the level.
    void log(const std::string& level, const std::string& text);

    // For the library form.
    std::string currentProfileName() const;
    Json trafficSample();
    Json vpnOptions() const;
    void setDns(const std::string& dns);

    // Used by the mixed port.
    std::shared_ptr<const Runtime> runtime() const;
    Route route(const Runtime& runtime, const Inbound& inbound);
    // Opens a connection along a route; invalid with `error` set on failure.
    // For destinations the configuration names (delay tests).
    Fd dial(const Route& route, const Target& target, std::string& error);
    // The same for a destination a mixed-port client named: a direct connection
    // to this machine's loopback is refused (`refused` set), checked on the
    // resolved addresses before connecting and on the connected peer after.
    Fd dialForClient(const Route& route, const Target& target, std::string& error, bool& refused);
    std::vector<std::string> resolveHost(const Runtime& runtime, const std::string& host, std::string& error);
    // Whether a client-named destination is this machine's loopback by its
    // form alone (numeric address, a localhost name, a hosts entry), on a port
    // not opened for tests. Names the system resolves are checked when dialled.
    bool refusesTarget(const Target& target) const;
    // Whether a client may not reach this address; false for other than loopback.
    bool refusesAddress(const std::string& ip, uint16_t port) const;
    // The client's control port, never reachable through the mixed port.
    void setControlPort(int port) { _controlPort = port; }

    // Connection bookkeeping for closeConnections, traffic and "request" pushes.
    uint64_t openTunnel(int clientFd, int remoteFd);
    void closeTunnel(uint64_t id);
    void countTraffic(uint64_t up, uint64_t down);
    void reportConnection(const Inbound& inbound, const Route& route, const std::string& remoteIp);

private:
    Json dispatch(const std::string& method, const Json& data, int& code);
    Json parseArgument(const Json& data, std::string& error);

    std::string doSetupConfig(const Json& params);
    std::string doUpdateConfig(const Json& params);
    std::string doChangeProxy(const Json& params);
    std::string doValidateConfig(const Json& data);
    Json doGetConfig(const Json& data, int& code);
    Json doGetProxies();
    bool doStartListener();
    bool doStopListener();
    void doCloseConnections();
    std::string providersJson(const std::string& name);

    std::vector<std::string> members(const Runtime& runtime, const GroupDef& group) const;
    // Every group and proxy, then DIRECT and REJECT: the members of the built-in GLOBAL group.
    std::vector<std::string> globalMembers(const Runtime& runtime) const;
    const ProxyDef* findProxy(const Runtime& runtime, const std::string& name) const;
    std::string currentChoice(const Runtime& runtime, const GroupDef& group, const std::string& host);
    bool resolveName(const Runtime& runtime, const std::string& name, const std::string& host, Route& route,
                     int depth);
    bool ruleMatches(const Runtime& runtime, const RuleDef& rule, const Inbound& inbound,
                     std::vector<std::string>& ips, bool& resolved);

    Fd dialRoute(const Route& route, const Target& target, bool forClient, std::string& error, bool& refused);
    bool loopbackPortOpen(uint16_t port) const;
    // Addresses of a hosts entry (exact or wildcard), or null when none matches.
    const std::vector<std::string>* hostsEntry(const Runtime& runtime, const std::string& host) const;

    bool applyListener(int port, bool allowLan, std::string& error);
    void loadProviders(std::shared_ptr<const Runtime> runtime, uint64_t generation);
    void loadProvider(const ProviderDef& provider, uint64_t generation, bool download);
    bool applyProviderContent(const ProviderDef& provider, const std::string& content, uint64_t generation,
                              std::string& error);
    void healthLoop();
    void checkGroup(std::shared_ptr<const Runtime> runtime, GroupDef group);

    PushFn _push;
    // Loopback ports a test run lets clients reach (a fault hook; empty in production).
    const std::set<int> _loopbackPorts;
    std::atomic<int> _controlPort{0};
    HomeDir _home;
    std::atomic<bool> _initialised{false};
    std::atomic<bool> _logging{false};

    mutable std::mutex _mutex;
    std::shared_ptr<const Runtime> _runtime;
    uint64_t _generation = 0;
    std::map<std::string, std::string> _selected;
    std::map<std::string, int> _delays;
    std::string _mode = "rule";
    std::string _logLevel = "info";
    int _mixedPort = 0;
    bool _allowLan = false;
    bool _listenerWanted = false;
    Json _coreState = Json::object();
    std::string _dns;

    struct ProviderState {
        int count = 0;
        std::string updatedAt;
        Json subscriptionInfo;
        bool updating = false;
    };
    std::map<std::string, ProviderState> _providerStates;

    std::unique_ptr<MixedListener> _listener;

    std::mutex _tunnelMutex;
    uint64_t _nextTunnel = 1;
    std::map<uint64_t, std::pair<int, int>> _tunnels;

    std::atomic<uint64_t> _totalUp{0};
    std::atomic<uint64_t> _totalDown{0};
    std::mutex _trafficMutex;
    uint64_t _lastUp = 0;
    uint64_t _lastDown = 0;

    std::mutex _healthMutex;
    std::condition_variable _healthWake;
    bool _stopping = false;
    std::map<std::string, long long> _nextCheck; // group name -> due time (ms)
    std::set<std::string> _checking;
    std::thread _healthThread;
};

std::string isoTimeNow();
std::string randomId();

} // namespace nuvora::engine
