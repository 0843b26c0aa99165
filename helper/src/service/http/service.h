#pragma once

#include "service/hub/hub.h"

#include <memory>
#include <string>

namespace nuvora {

struct ServiceSettings {
    std::string host = "127.0.0.1";
    int port = 47890; // 0: any free port (tests)
    // Besides root, only members of this group are served.
    std::string group;
    // Largest request body read; bigger ones get 413.
    std::size_t maxBodySize = 64 * 1024;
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
    class Server;
    std::unique_ptr<Server> _server;
    Hub& _hub;
    ServiceSettings _settings;
    int _port = 0;
};

// Binds and serves without end. A bind failure prints "error binding to <host>:<port>: <reason>"
// to standard error and returns false.
bool runService(Hub& hub, const ServiceSettings& settings);

} // namespace nuvora
