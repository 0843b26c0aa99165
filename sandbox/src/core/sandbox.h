#pragma once

#include "core/account_service.h"
#include "core/tls.h"
#include "core/upstream_proxy.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace nuvora::sandbox {

struct SandboxOptions {
    std::string salt;             // 11 ASCII characters; empty: random for this run
    std::string responseKey;      // 16 ASCII characters; empty: random for this run
    std::string fallbackDeviceId; // the client's fixed fallback id, reported only; empty: random
    std::array<uint16_t, 4> apiPorts{0, 0, 0, 0}; // 0: an ephemeral port
    uint16_t controlPort = 0;
    std::string controlToken; // empty: random for this run
    uint16_t socksPort = 0;
    uint16_t httpPort = 0;
    bool proxyAllowRemote = false;
    // Where the run file and the CA go; empty: nothing is written.
    std::string stateDir;
};

// The whole local account service: four TLS hosts of the API with a per-run CA, the control interface,
// and the upstream proxies behind the nodes; everything on 127.0.0.1.
class Sandbox final {
public:
    explicit Sandbox(SandboxOptions options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Binds and starts everything, then writes the state folder; false with `error` on any failure
    // (nothing is left running then).
    bool start(std::string& error);
    // Stops everything and removes the files it wrote. Safe to call twice.
    void stop();

    // What a client or test needs: ports, base URLs, control address and token, CA file, the shared
    // values (salt, key, fallback id, terms host), proxy endpoints and the seeded accounts.
    Json info() const;
    std::string caPem() const { return _caPem; }
    uint16_t apiPort(int host) const { return _hosts.at(static_cast<std::size_t>(host))->port; }
    uint16_t controlPort() const { return _controlPort; }
    const std::string& controlToken() const { return _options.controlToken; }
    const SandboxOptions& options() const { return _options; }
    AccountService& service() { return *_service; }

    // Sets a host's fault; "down" closes its listener, any other value opens it again.
    bool setFault(int host, HostFault fault, std::string& error);

    // Paths of the files in the state folder.
    std::string stateFile() const;
    std::string caFile() const;

private:
    struct Host {
        int index = 0;
        uint16_t port = 0;
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
    };

    bool openHost(Host& host, std::string& error);
    void closeHost(Host& host);
    void installControlRoutes();
    Json hostsJson() const;
    Json proxiesJson() const;

    SandboxOptions _options;
    RunCertificates _certs;
    std::string _caPem;
    std::array<std::unique_ptr<Host>, 4> _hosts;
    mutable std::mutex _hostsMutex;
    std::unique_ptr<UpstreamProxy> _socks;
    std::unique_ptr<UpstreamProxy> _http;
    std::unique_ptr<AccountService> _service;
    std::unique_ptr<httplib::Server> _control;
    std::thread _controlThread;
    uint16_t _controlPort = 0;
    bool _started = false;
    bool _wroteState = false;
};

} // namespace nuvora::sandbox
