#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace nuvora::sandbox {

// The proxy behind every node: a SOCKS5 or HTTP (CONNECT and absolute-form) proxy on 127.0.0.1 that
// relays to the destination a client names, so a connection through a node really crosses the sandbox.
// Credentials are required; by default only loopback destinations are relayed.
class UpstreamProxy final {
public:
    enum class Kind { Socks5, Http };

    struct Options {
        Kind kind = Kind::Socks5;
        uint16_t port = 0; // 0: an ephemeral port
        std::string username;
        std::string password;
        bool allowRemote = false; // relay to destinations other than loopback
    };

    struct Stats {
        int tunnels = 0;                      // connections relayed
        int refused = 0;                      // destinations not allowed or not reachable
        int authFailures = 0;                 // wrong or missing credentials
        std::deque<std::string> destinations; // recent "host:port", oldest first
    };

    explicit UpstreamProxy(Options options);
    ~UpstreamProxy();
    UpstreamProxy(const UpstreamProxy&) = delete;
    UpstreamProxy& operator=(const UpstreamProxy&) = delete;

    // Binds and starts accepting; false with `error` set when the port cannot be bound.
    bool start(std::string& error);
    // Stops accepting, ends every relayed connection and joins all threads.
    void stop();

    uint16_t port() const { return _port; }
    Kind kind() const { return _options.kind; }
    const Options& options() const { return _options; }
    Stats stats() const;

private:
    void acceptLoop();
    void serve(int client);
    void serveSocks(int client);
    void serveHttp(int client);
    // Connects to the destination if allowed; -1 (and counted) otherwise.
    int connectTo(const std::string& host, uint16_t port);
    void relay(int client, int upstream, const std::string& pending);
    void noteTunnel(const std::string& host, uint16_t port);
    void noteRefused();
    void noteAuthFailure();

    const Options _options;
    int _listener = -1;
    uint16_t _port = 0;
    std::thread _acceptor;
    std::atomic<bool> _stopping{false};

    mutable std::mutex _mutex;
    std::condition_variable _idle;
    int _active = 0;
    std::set<int> _clients; // open client sockets, cut on stop
    Stats _stats;
};

} // namespace nuvora::sandbox
