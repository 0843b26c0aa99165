#pragma once

#include "core/dialer.h"
#include "core/health_checks.h"
#include "core/home_dir.h"
#include "core/json.h"
#include "core/net.h"
#include "core/providers.h"
#include "core/result.h"
#include "core/routing.h"
#include "core/runtime.h"
#include "core/traffic.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nuvora::engine {

class MixedListener;

// The proxy engine's core: owns the parts below and the state the control
// requests set, and offers the operations the control protocol maps its methods
// to (the method table is in control.cpp). One lives for the whole process.
//
//   RuntimeStore  the configuration in force       Router        where a connection goes
//   Dialer        opening routes, loopback refusal  Providers     provider loading and state
//   HealthChecks  delay tests of tested groups      Traffic       byte counters; Tunnels: open relays
//   MixedListener the mixed port (its own file, as is the relay)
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

    // Control operations. Those returning a text return "" on success and the
    // fault otherwise: the reply shape of the control protocol.
    bool init(const std::string& homeDir);
    bool initialised() const { return _initialised.load(); }
    std::string validateConfig(const std::string& text);
    std::string setupConfig(const Json& params);
    std::string updateConfig(const Json& params);
    Result<Json> profileConfig(const std::string& path);
    std::string changeProxy(const std::string& group, const std::string& proxy);
    Json proxies();
    bool startListener();
    bool stopListener();
    void closeConnections() { _tunnels.shutdownAll(); }
    std::string providersReport(const std::string& name) { return _providers.report(name); }
    void setLogging(bool on) { _logging = on; }
    void setState(Json state);
    Traffic& traffic() { return _traffic; }

    // For the library form.
    std::string currentProfileName() const;
    Json trafficSample() { return _traffic.sample(); }
    Json vpnOptions() const;
    void setDns(const std::string& dns);

    // Used by the mixed port.
    std::shared_ptr<const Runtime> runtime() const { return _runtimes.current(); }
    Route route(const Runtime& runtime, const Inbound& inbound) { return _router.route(runtime, inbound); }
    Fd dialForClient(const Route& route, const Target& target, std::string& error, bool& refused) {
        return _dialer.dialForClient(route, target, error, refused);
    }
    bool refusesTarget(const Target& target) const { return _dialer.refusesTarget(target); }
    // The client's control port, never reachable through the mixed port.
    void setControlPort(int port) { _controlPort = port; }
    uint64_t openTunnel(int clientFd, int remoteFd) { return _tunnels.open(clientFd, remoteFd); }
    void closeTunnel(uint64_t id) { _tunnels.close(id); }
    void countTraffic(uint64_t up, uint64_t down) { _traffic.count(up, down); }
    void reportConnection(const Inbound& inbound, const Route& route, const std::string& remoteIp);

private:
    Result<void> applyListener(int port, bool allowLan);
    // Whether a port is this engine's own: its control port or its mixed port.
    bool ownsPort(uint16_t port) const;
    int listeningPort() const;

    PushFn _push;
    std::atomic<int> _controlPort{0};
    HomeDir _home;
    std::atomic<bool> _initialised{false};
    std::atomic<bool> _logging{false};

    mutable std::mutex _mutex; // the settings below
    std::string _logLevel = "info";
    int _mixedPort = 0;
    bool _allowLan = false;
    bool _listenerWanted = false;
    Json _coreState = Json::object();
    std::string _dns;

    RuntimeStore _runtimes;
    Router _router;
    Traffic _traffic;
    Tunnels _tunnels;
    mutable std::mutex _listenerMutex; // the listener below; held while the port changes
    std::unique_ptr<MixedListener> _listener;
    Dialer _dialer;
    Providers _providers;
    HealthChecks _health;
};

} // namespace nuvora::engine
