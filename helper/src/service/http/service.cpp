#include "service/http/service.h"
#include "service/http/peer.h"
#include "service/http/start_params.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#endif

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

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// application/json in any letter case, parameters allowed; "*/*" and everything else is not JSON.
bool isJsonMediaType(std::string_view value) {
    const std::string essence = lower(trim(value.substr(0, value.find(';'))));
    return essence == "application/json";
}

// A refusal decided before the body is read. The request still goes through the library, which
// reads its body, so no body is ever taken for a request of its own on a kept-alive connection
// (a web page could otherwise hide a second request inside the body of a refused one). Each
// request is served start to end on one worker thread.
struct Refusal {
    int status = 0;
    std::string reason;
};
thread_local Refusal pendingRefusal;

void refuseLater(int status, std::string reason) {
    pendingRefusal = {status, std::move(reason)};
}

// Answers the pending refusal, if any.
bool applyRefusal(httplib::Response& res) {
    if (pendingRefusal.status == 0)
        return false;
    res.status = pendingRefusal.status;
    res.set_content(pendingRefusal.reason + "\n", textType);
    pendingRefusal = {};
    return true;
}

std::string errorText(int status) {
    switch (status) {
    case 400:
        return "bad request\n";
    case 413:
        return "request body too large\n";
    case 414:
        return "request line too long\n";
    default:
        return "request failed with status " + std::to_string(status) + "\n";
    }
}

} // namespace

class HelperServer::Server final : public httplib::Server {
public:
    // The library listens with a short backlog; a second listen() on the bound socket sets ours.
    void widenBacklog() {
#ifndef _WIN32
        ::listen(svr_sock_, 128);
#endif
    }
};

HelperServer::HelperServer(Hub& hub, ServiceSettings settings)
    : _server(std::make_unique<Server>())
    , _hub(hub)
    , _settings(std::move(settings)) {
    auto& server = *_server;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Address reuse only: the library's default also shares the port (SO_REUSEPORT), which would
    // let a second helper bind beside this one.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
#ifdef _WIN32
        setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    });
    server.set_address_family(AF_INET);
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(_settings.maxBodySize);

    // Access and the route table, before any body is read.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        pendingRefusal = {};
        const std::string expectedHost = _settings.host + ":" + std::to_string(_port);
        if (req.has_header("Origin")) {
            refuseLater(403, "requests from web pages are refused");
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (req.has_header("Host") && req.get_header_value("Host") != expectedHost) {
            refuseLater(403, "the Host must be " + expectedHost);
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const auto caller = callerOf({req.remote_addr, req.remote_port, _settings.host, _port});
        if (!caller) {
            refuseLater(403, "the caller cannot be identified");
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (!isAllowedCaller(*caller, _settings.group)) {
            refuseLater(403, "only root and members of the group \"" + _settings.group +
                                 "\" may use this service");
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const auto segment = firstSegment(req.path);
        if (!routeExists(req.method, segment)) {
            refuseLater(405, "method not allowed");
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (segment == "start" && req.has_header("Content-Type") &&
            !isJsonMediaType(req.get_header_value("Content-Type"))) {
            refuseLater(415, "the body must be application/json");
            return httplib::Server::HandlerResponse::Unhandled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get(R"(/ping(/.*)?)", [this](const httplib::Request&, httplib::Response& res) {
        if (applyRefusal(res))
            return;
        res.set_content(_hub.allowedSha256(), textType);
    });
    server.Post(R"(/start(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
        if (applyRefusal(res))
            return;
        const auto params = parseStartParams(req.body);
        if (!params) {
            res.status = 400;
            res.set_content("the body must be {\"path\": text, \"arg\": text}\n", textType);
            return;
        }
        const auto caller = callerOf({req.remote_addr, req.remote_port, _settings.host, _port});
        if (!caller) { // the peer went away meanwhile
            refuseLater(403, "the caller cannot be identified");
            applyRefusal(res);
            return;
        }
        res.set_content(_hub.start(params->path, params->arg, *caller), textType);
    });
    server.Post(R"(/stop(/.*)?)", [this](const httplib::Request&, httplib::Response& res) {
        if (applyRefusal(res))
            return;
        res.set_content(_hub.stop(), textType);
    });
    server.Get(R"(/logs(/.*)?)", [this](const httplib::Request&, httplib::Response& res) {
        if (applyRefusal(res))
            return;
        std::string body;
        const auto entries = _hub.getLogs();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0)
                body += '\n';
            body += entries[i];
        }
        res.set_content(body, "text/plain");
    });
    // Refused requests that no handler takes end here, and the library's own answers (unparsable
    // request, oversized body) get a short text too.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!applyRefusal(res) && res.body.empty())
                res.set_content(errorText(res.status), textType);
            return httplib::Server::HandlerResponse::Handled;
        }));
}

HelperServer::~HelperServer() = default;

bool HelperServer::bind(std::string& error) {
    errno = 0;
    if (_settings.port == 0) {
        _port = _server->bind_to_any_port(_settings.host);
        if (_port > 0) {
            _server->widenBacklog();
            return true;
        }
    } else if (_server->bind_to_port(_settings.host, _settings.port)) {
        _port = _settings.port;
        _server->widenBacklog();
        return true;
    }
    const int code = errno;
    error = "the listening socket cannot be opened: " +
            (code != 0 ? osErrorText(code) : std::string("unknown error (os error 0)"));
    return false;
}

int HelperServer::port() const {
    return _port;
}

void HelperServer::serve() {
    _server->listen_after_bind();
}

void HelperServer::stop() {
    _server->stop();
}

bool runService(Hub& hub, const ServiceSettings& settings) {
    HelperServer server(hub, settings);
    std::string error;
    if (!server.bind(error)) {
        std::fprintf(stderr, "error binding to %s:%d: %s\n", settings.host.c_str(), settings.port,
                     error.c_str());
        return false;
    }
    server.serve();
    return true;
}

} // namespace nuvora
