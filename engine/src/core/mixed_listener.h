#pragma once

#include "core/net.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace nuvora::engine {

class Engine;

// The mixed port: HTTP proxy (CONNECT and absolute-URI requests), SOCKS5 and
// SOCKS4/4a on one listening socket, told apart by the first byte. One thread of
// a shared pool accepts at a time and serves the client it accepted, passing
// the accepting on; tunnels live on the relay loops. A handshake has one
// deadline; past the connection cap, or out of descriptors or threads, a client
// is accepted and closed at once rather than left waiting.
class MixedListener final {
public:
    explicit MixedListener(Engine& engine)
        : _engine(engine) {}
    ~MixedListener() { stop(); }
    MixedListener(const MixedListener&) = delete;
    MixedListener& operator=(const MixedListener&) = delete;

    // Binds 127.0.0.1 (all addresses with `allowLan`) on `port` and starts accepting.
    bool start(int port, bool allowLan, std::string& error);
    void stop();
    bool running() const { return _running.load(); }
    int port() const { return _port.load(); }

private:
    // Accepts until a client comes, then passes the accepting to another pool
    // thread and serves that client; ends when `wakeFd` is written.
    void lead(int listenFd, int wakeFd);
    bool passLead(int listenFd, int wakeFd);

    Engine& _engine;
    std::mutex _mutex;
    Fd _listen;
    Fd _wake;
    // Touched only by the thread accepting now.
    size_t _cap = 0;
    Fd _reserve;
    bool _overCapLogged = false;
    // Whether a thread accepts (or is about to); stop() waits for it to end.
    std::mutex _leadMutex;
    std::condition_variable _leadEnded;
    bool _leading = false;
    std::atomic<bool> _running{false};
    std::atomic<int> _port{0};
};

// Serves one accepted (non-blocking) connection: its handshake here, then its
// tunnel on a relay loop. `ended` is called once the connection is over.
void serveMixedConnection(Engine& engine, Fd client, std::function<void()> ended);

} // namespace nuvora::engine
