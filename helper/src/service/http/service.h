#pragma once

#include "service/http/http_server.h"
#include "service/hub/hub.h"

#include <memory>
#include <string>

namespace nuvora {

struct ServiceSettings {
    std::string host = "127.0.0.1";
    int port = 47890; // 0: any free port (tests)
    // Besides root, only members of this group are served.
    std::string group;
    // Request sizes, deadlines and connection counts.
    ServerLimits limits;
};

// The helper's HTTP interface over a Hub: GET /ping, POST /start, POST /stop, GET /logs.
class HelperServer final {
public:
    HelperServer(Hub& hub, ServiceSettings settings);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    // Opens the listening socket; a second server on the same port fails here. On failure
    // `error` holds the reason.
    bool bind(std::string& error);
    // The bound port.
    int port() const;
    // Serves until stop(); call after bind().
    void serve();
    void stop();

private:
    HttpResponse handle(const HttpRequest& request, const Caller& caller);

    Hub& _hub;
    ServiceSettings _settings;
    HttpServer _server;
};

// Binds and serves. Returns only when serving ended, which it never does by itself: after a bind
// failure, which prints "error binding to <host>:<port>: <reason>" to standard error, or when the
// server stopped. Either way the program is to end with a failure status.
void runService(Hub& hub, const ServiceSettings& settings);

} // namespace nuvora
