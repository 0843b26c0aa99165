#pragma once

#include "service/http/http_request.h"
#include "service/http/net_socket.h"
#include "service/http/peer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nuvora {

struct ServerLimits {
    ReaderLimits reader;
    // Receiving one request, head and body, from its first byte on.
    std::chrono::milliseconds requestTime{2000};
    // A kept-alive (or new) connection waiting for the next request's first byte.
    std::chrono::milliseconds idleTime{2000};
    // Open connections of one peer user; more are closed as they are accepted.
    int connectionsPerUser = 4;
    // Threads that handle complete requests; further requests wait for one.
    int maxWorkers = 64;
};

// A small HTTP/1.1 server. One thread accepts and reads every connection in an event loop, with a
// deadline on each, so slow or idle peers cost a descriptor and a bounded buffer but never a
// thread; only complete requests go to the worker threads, which answer them. Every connection's
// peer is identified as it is accepted: one that cannot be is closed at once.
class HttpServer final {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&, const Caller&)>;
    using Acceptor = std::function<net::Accepted(net::Socket listener)>;
    using Identifier = std::function<std::optional<Caller>(const Connection&)>;

    // `accept` takes one pending connection off the listening socket and `identify` names its
    // peer; the defaults are the system's.
    HttpServer(Handler handler, ServerLimits limits, Acceptor accept = net::acceptOne,
               Identifier identify = callerOf);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listening socket on host:port (0: any free port); on failure `error` holds the
    // reason with its operating-system error number.
    bool bind(const std::string& host, int port, std::string& error);
    // The bound port.
    int port() const { return _port; }
    // Serves until stop(): a failed accept never ends it. Call after bind().
    void serve();
    // Ends serve() from any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    int _port = 0;
};

} // namespace nuvora
