#include "service/http/service.h"
#include "service/http/start_params.h"

#include <algorithm>
#include <cstdio>

namespace nuvora {

namespace {

constexpr const char* textType = "text/plain; charset=utf-8";

// First path segment, e.g. "ping" for "/ping/x".
std::string_view firstSegment(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return {};
    path.remove_prefix(1);
    return path.substr(0, path.find('/'));
}

bool routeExists(const std::string& method, std::string_view segment) {
    if (method == "GET")
        return segment == "ping" || segment == "logs";
    if (method == "POST")
        return segment == "start" || segment == "stop";
    return false;
}

// application/json in any letter case, parameters allowed; "*/*" and everything else is not JSON.
bool isJsonMediaType(std::string_view value) {
    const std::string essence = asciiLower(trimBlanks(value.substr(0, value.find(';'))));
    return essence == "application/json";
}

HttpResponse text(std::string body, const char* type = textType) {
    HttpResponse response;
    response.contentType = type;
    response.body = std::move(body);
    return response;
}

HttpResponse refusal(int status, const std::string& reason) {
    HttpResponse response = text(reason + "\n");
    response.status = status;
    return response;
}

} // namespace

HelperServer::HelperServer(Hub& hub, ServiceSettings settings)
    : _hub(hub)
    , _settings(std::move(settings))
    , _server([this](const HttpRequest& request, const Caller& caller) { return handle(request, caller); },
              _settings.limits) {}

HelperServer::~HelperServer() = default;

// The whole request, body included, has been read when this runs, so a refusal never leaves a
// body behind to be taken for a request of its own on a kept-alive connection (a web page
// controls the body of its POST, not its headers).
HttpResponse HelperServer::handle(const HttpRequest& request, const Caller& caller) {
    const std::string expectedHost = _settings.host + ":" + std::to_string(_server.port());
    if (request.header("origin"))
        return refusal(403, "requests from web pages are refused");
    if (const std::string* host = request.header("host"); host && *host != expectedHost)
        return refusal(403, "the Host must be " + expectedHost);
    // A request that reaches the helper through the engine's own proxy port carries the engine's
    // identity, not its sender's.
    if (caller.socketInode != 0 && _hub.engineHoldsSocket(caller.socketInode))
        return refusal(403, "requests relayed by the engine are refused");
    if (!isAllowedCaller(caller, _settings.group))
        return refusal(403,
                       "only root and members of the group \"" + _settings.group + "\" may use this service");
    const auto segment = firstSegment(request.path());
    if (!routeExists(request.method, segment))
        return refusal(405, "method not allowed");

    if (segment == "ping")
        return text(_hub.allowedSha256());
    if (segment == "start") {
        if (const std::string* type = request.header("content-type"); type && !isJsonMediaType(*type))
            return refusal(415, "the body must be application/json");
        const auto params = parseStartParams(request.body);
        if (!params)
            return refusal(400, "the body must be {\"path\": text, \"arg\": text}");
        return text(_hub.start(params->path, params->arg, caller));
    }
    if (segment == "stop")
        return text(_hub.stop());
    std::string body;
    const auto entries = _hub.getLogs();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            body += '\n';
        body += entries[i];
    }
    return text(std::move(body), "text/plain");
}

bool HelperServer::bind(std::string& error) {
    return _server.bind(_settings.host, _settings.port, error);
}

int HelperServer::port() const {
    return _server.port();
}

void HelperServer::serve() {
    _server.serve();
}

void HelperServer::stop() {
    _server.stop();
}

void runService(Hub& hub, const ServiceSettings& settings) {
    HelperServer server(hub, settings);
    std::string error;
    if (!server.bind(error)) {
        std::fprintf(stderr, "error binding to %s:%d: %s\n", settings.host.c_str(), settings.port,
                     error.c_str());
        return;
    }
    server.serve();
    std::fprintf(stderr, "serving ended\n");
}

} // namespace nuvora
