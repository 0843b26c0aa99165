#pragma once

#include "core/net.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace nuvora::engine {

class Engine;

// The mixed port: HTTP proxy (CONNECT and absolute-URI requests), SOCKS5 and
// SOCKS4/4a on one listening socket, told apart by the first byte. Up to two
// threads of a shared pool wait for clients; the one that takes a client serves
// its handshake and then waits again, so a new client meets a thread already
// awake for it. Only the last waiting thread, taking a client, first starts
// another, so that one always waits. Tunnels live on the relay loops. A
// handshake has one deadline; past the connection cap, or out of descriptors or
// threads, a client is accepted and closed at once rather than left waiting.
class MixedListener final {
public:
    explicit MixedListener(Engine& engine)
        : _engine(engine) {}
    ~MixedListener() { stop(); }
    MixedListener(const MixedListener&) = delete;
    MixedListener& operator=(const MixedListener&) = delete;

    // Binds 127.0.0.1 (all addresses with `allowLan`) on `port` and starts accepting.
    bool start(int port, bool allowLan, std::string& error);
    // Returns once no thread waits for clients; handshakes under way go on.
    void stop();
    bool running() const { return _running.load(); }
    int port() const { return _port.load(); }

    struct Acceptors;

private:
    Engine& _engine;
    std::mutex _mutex;
    // Shared with the threads serving handshakes, which may outlive the listener.
    std::shared_ptr<Acceptors> _acceptors;
    std::atomic<bool> _running{false};
    std::atomic<int> _port{0};
};

// Serves one accepted (non-blocking) connection from `peer`: its handshake here,
// then its tunnel on a relay loop. `ended` is called once the connection is over.
void serveMixedConnection(Engine& engine, Fd client, const sockaddr_storage& peer,
                          std::function<void()> ended);

} // namespace nuvora::engine
