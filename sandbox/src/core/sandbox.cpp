/*
 * Runs a local account API for tests: four HTTPS listeners on the loopback address share one
 * AccountService, next to two upstream proxies and a control interface over plain HTTP. An API
 * request is converted to an Incoming, answered by the service and copied back into the HTTP
 * response. Control requests read or change the service, and setFault() can also close and reopen
 * a listener. start() builds the parts in order of dependency, and stop() takes down whatever
 * exists, so it also serves the failure paths of start(). _hostsMutex guards the listeners once
 * control requests can change them.
 */
#include "core/sandbox.h"

#include "core/crypto.h"
#include "core/state_dir.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <regex>
#include <stdexcept>

namespace nuvora::sandbox {

namespace {

constexpr const char* loopback = "127.0.0.1";
constexpr std::size_t maxBody = 16 * 1024 * 1024;
// Ten minutes, the longest a hanging request keeps its worker thread.
constexpr int hangLimitMs = 10 * 60 * 1000;

// Invalid UTF-8 is replaced instead of making dump() throw, which matters because values such as
// recorded requests can stem from raw client bytes.
std::string dump(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Waits until a server's accept loop runs, so that a later stop() reaches it.
bool waitRunning(httplib::Server& server) {
    // 500 polls 10 ms apart give up after about five seconds, and the state at that point decides
    // the result.
    for (int i = 0; i < 500 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server.is_running();
}

void setJson(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(dump(body), "application/json; charset=utf-8");
}

// Repeated query parameters are all kept, but a repeated header keeps just the last value, because
// HeaderMap holds one entry per name regardless of case.
Incoming toIncoming(int host, const httplib::Request& request) {
    Incoming in;
    in.host = host;
    in.method = request.method;
    in.path = request.path;
    for (const auto& [key, value] : request.params) {
        in.query.emplace(key, value);
    }
    for (const auto& [key, value] : request.headers) {
        // httplib adds these itself; they are not part of what the client sent.
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") {
            continue;
        }
        in.headers[key] = value;
    }
    in.multipart = request.is_multipart_form_data();
    in.body = request.body;
    for (const auto& [name, part] : request.files) {
        in.parts.push_back({part.name, part.filename, part.content_type, part.content});
    }
    return in;
}

} // namespace

// Fills each blank secret with a random one, so two runs without options differ. A response key
// given by the caller must have 16 characters, the key size of AES-128; the generated one has that
// by construction.
Sandbox::Sandbox(SandboxOptions options)
    : _options(std::move(options)) {
    if (_options.salt.empty()) {
        _options.salt = randomAlnum(11);
    }
    if (_options.responseKey.empty()) {
        _options.responseKey = randomAlnum(16);
    }
    if (_options.fallbackDeviceId.empty()) {
        _options.fallbackDeviceId = randomUuidV4Upper();
    }
    if (_options.controlToken.empty()) {
        _options.controlToken = randomHex(48);
    }
    if (_options.responseKey.size() != 16) {
        throw std::invalid_argument("the response key must be 16 characters");
    }
    for (int i = 0; i < 4; ++i) {
        _hosts[static_cast<std::size_t>(i)] = std::make_unique<Host>();
        _hosts[static_cast<std::size_t>(i)]->index = i;
        // Port 0 stands for any free port and is replaced by the real one in start().
        _hosts[static_cast<std::size_t>(i)]->port = _options.apiPorts[static_cast<std::size_t>(i)];
    }
}

// Joins the threads through stop(), since destroying a std::thread that can still be joined
// terminates the process. After an explicit stop() this does nothing.
Sandbox::~Sandbox() {
    stop();
}

// On false, `error` holds the reason and whatever had been started is stopped again. The order is
// certificates, proxies, bound ports, service, listeners, control interface and last the state
// files, as each step uses results of earlier ones.
bool Sandbox::start(std::string& error) {
    try {
        // A failure here needs no stop(), as no thread or socket exists yet.
        _certs = generateRunCertificates();
        _caPem = _certs.caPem();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Both proxies share this user name but get a password each.
    const std::string proxyUser = "nv-" + randomHex(8);
    _socks = std::make_unique<UpstreamProxy>(
        UpstreamProxy::Options{UpstreamProxy::Kind::Socks5, _options.socksPort, proxyUser, randomAlnum(20),
                               _options.proxyAllowRemote});
    _http = std::make_unique<UpstreamProxy>(UpstreamProxy::Options{
        UpstreamProxy::Kind::Http, _options.httpPort, proxyUser, randomAlnum(20), _options.proxyAllowRemote});
    _started = true; // from here on stop() undoes what was done
    if (!_socks->start(error) || !_http->start(error)) {
        stop();
        return false;
    }
    // Bind every host first: the seed data names the first host's address.
    for (auto& host : _hosts) {
        host->server = std::make_unique<httplib::SSLServer>(_certs.serverCert.get(), _certs.serverKey.get());
        // The chosen port is stored in the host, so a listener closed by a fault later reopens on
        // the same port and the addresses already handed out stay valid.
        if (host->port == 0) {
            const int port = host->server->bind_to_any_port(loopback);
            if (port <= 0) {
                error = "could not bind an API port";
                stop();
                return false;
            }
            host->port = static_cast<uint16_t>(port);
        } else if (!host->server->bind_to_port(loopback, host->port)) {
            error = "could not bind API port " + std::to_string(host->port);
            stop();
            return false;
        }
    }
    const std::string webBase = "https://127.0.0.1:" + std::to_string(_hosts[0]->port) + "/";
    try {
        // The service takes the real ports of the proxies and the first host, so it can be built
        // only after those are bound. It must in turn exist before openHost(), whose handlers call
        // it.
        _service = std::make_unique<AccountService>(
            ServiceSecrets{_options.salt, _options.responseKey}, webBase,
            std::vector<AccountService::ProxyEndpoint>{
                {"socks5", _socks->port(), proxyUser, _socks->options().password},
                {"http", _http->port(), proxyUser, _http->options().password}});
    } catch (const std::exception& e) {
        error = e.what();
        stop();
        return false;
    }
    // The servers are already bound here, so openHost() just installs the handlers and starts the
    // accept loops.
    for (auto& host : _hosts) {
        if (!openHost(*host, error)) {
            stop();
            return false;
        }
    }

    _control = std::make_unique<httplib::Server>();
    installControlRoutes();
    if (_options.controlPort == 0) {
        const int port = _control->bind_to_any_port(loopback);
        // A failed bind is stored as 0, which the check below turns into an error.
        _controlPort = port > 0 ? static_cast<uint16_t>(port) : 0;
    } else if (_control->bind_to_port(loopback, _options.controlPort)) {
        _controlPort = _options.controlPort;
    }
    if (_controlPort == 0) {
        error = "could not bind the control port";
        stop();
        return false;
    }
    // listen_after_bind() blocks until the server is stopped, hence a thread of its own. The
    // routes are installed before it runs.
    _controlThread = std::thread([this] { _control->listen_after_bind(); });
    if (!waitRunning(*_control)) {
        error = "the control interface did not start";
        stop();
        return false;
    }

    // The files come last, when every port is known and the control interface answers, so a reader
    // of sandbox.json does not find a half-started run.
    if (!_options.stateDir.empty()) {
        // Two runs on one folder would overwrite each other's token and CA.
        std::ifstream previous(stateFile());
        // With exceptions off, a damaged file parses to a discarded value, which is not an object
        // and is ignored just like a missing file.
        const Json earlier = previous ? Json::parse(previous, nullptr, false) : Json();
        // Signal 0 delivers nothing and merely tests whether the process exists. A file left by a
        // run that has ended therefore does not block this one and is overwritten.
        if (earlier.is_object() && earlier.value("pid", 0) > 0 && earlier.value("pid", 0) != ::getpid() &&
            ::kill(earlier.value("pid", 0), 0) == 0) {
            error = "another sandbox (pid " + std::to_string(earlier.value("pid", 0)) + ") uses " +
                    _options.stateDir;
            stop();
            return false;
        }
        // The CA goes first because sandbox.json names its path; a reader that finds the state
        // file also finds the certificate.
        if (!prepareStateDir(_options.stateDir, error) || !writePrivateFile(caFile(), _caPem, error) ||
            !writePrivateFile(stateFile(), dump(info()) + "\n", error)) {
            stop();
            return false;
        }
        // Set only after both files are written, so the stop() that follows the refusal above
        // leaves the files of the other run in place.
        _wroteState = true;
    }
    return true;
}

// A second call returns at once because the flag is cleared first. The state files go before
// anything is shut down, so that new clients are not pointed at a closing run. Each part is tested
// for existence, as start() may have failed before creating it.
void Sandbox::stop() {
    if (!_started) {
        return;
    }
    _started = false;
    if (_wroteState) {
        ::unlink(stateFile().c_str());
        ::unlink(caFile().c_str());
        _wroteState = false;
    }
    if (_service) {
        _service->stop(); // releases held requests so that the listeners can join their workers
    }
    // The control interface ends before the hosts do, otherwise a late control request could
    // reopen a listener. _hostsMutex is not held yet, because a handler still inside setFault()
    // needs it to finish before the join can return.
    if (_control) {
        if (_controlThread.joinable()) {
            _control->stop();
            _controlThread.join();
        }
        _control.reset();
    }
    {
        std::lock_guard lock(_hostsMutex);
        for (auto& host : _hosts) {
            closeHost(*host);
            host->server.reset();
        }
    }
    if (_socks) {
        _socks->stop();
    }
    if (_http) {
        _http->stop();
    }
}

// Serves two callers: start() passes a host that is already bound, setFault() one whose server was
// dropped, which is then created and bound again on its old port.
bool Sandbox::openHost(Host& host, std::string& error) {
    if (!host.server) {
        host.server = std::make_unique<httplib::SSLServer>(_certs.serverCert.get(), _certs.serverKey.get());
        if (!host.server->bind_to_port(loopback, host.port)) {
            error = "could not bind API port " + std::to_string(host.port);
            host.server.reset();
            return false;
        }
    }
    httplib::Server& server = *host.server;
    // A held or delayed request occupies its worker for the whole wait, so at most 24 can wait on
    // one host at a time.
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server.set_payload_max_length(maxBody);
    server.set_read_timeout(15, 0);
    server.set_keep_alive_max_count(100);
    const int index = host.index;
    // The handler copies the index instead of referring to the host, and runs on several worker
    // threads at once; AccountService does its own locking.
    auto handler = [this, index](const httplib::Request& request, httplib::Response& response) {
        Answer answer = _service->handle(toIncoming(index, request));
        // The wait ends when the fault changes, the limit passes or the service stops. In each
        // case the client gets this 503 instead of the answer from handle().
        if (answer.hang) {
            _service->waitWhileHanging(index, hangLimitMs);
            answer.status = 503;
            answer.body = "{\"code\":503,\"message\":\"released\"}";
        } else if (answer.delayMs > 0) {
            _service->pause(answer.delayMs);
        }
        response.status = answer.status;
        // A 204 response must not carry a body.
        if (answer.status != 204) {
            response.set_content(answer.body, answer.contentType.c_str());
        }
    };
    // The same handler takes any path for these five methods, so telling the endpoints apart is
    // left to the service.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            setJson(response, 500, Json{{"code", 500}, {"message", "sandbox error"}});
        });
    // The thread refers to the server object, which must outlive it; closeHost() therefore joins
    // before it resets the pointer.
    host.thread = std::thread([&server] { server.listen_after_bind(); });
    if (!waitRunning(server)) {
        error = "API host " + std::to_string(index + 1) + " did not start";
        return false;
    }
    return true;
}

// Callers hold _hostsMutex. Stopping ends the accept loop, and the join waits until running
// requests are done. The second join covers a thread whose server is already gone. The null server
// left behind is what setFault() and hostsJson() read as not listening.
void Sandbox::closeHost(Host& host) {
    if (host.server && host.thread.joinable()) {
        host.server->stop();
        host.thread.join();
    }
    if (host.thread.joinable()) {
        host.thread.join();
    }
    host.server.reset();
}

// Returns false with a reason for an index outside 0 to 3, before the service exists, or when the
// listener cannot be reopened.
bool Sandbox::setFault(int host, HostFault fault, std::string& error) {
    if (host < 0 || host > 3 || !_service) {
        error = "no such host";
        return false;
    }
    std::lock_guard lock(_hostsMutex);
    Host& target = *_hosts[static_cast<std::size_t>(host)];
    // The service must learn of the new fault before the listener closes: this releases requests
    // held by an earlier hanging fault. Otherwise the join in closeHost() could wait for them up
    // to the hang limit.
    _service->setFault(host, fault);
    // Closing the socket makes clients see a refused connection rather than an error answer.
    if (fault == HostFault::Down) {
        closeHost(target);
        return true;
    }
    // Any other fault needs a listener to act on, so one closed by an earlier Down is opened
    // again; a host that is still open takes the new fault without a restart.
    if (!target.server) {
        return openHost(target, error);
    }
    return true;
}

std::string Sandbox::stateFile() const {
    return _options.stateDir + "/sandbox.json";
}

std::string Sandbox::caFile() const {
    return _options.stateDir + "/ca.pem";
}

Json Sandbox::hostsJson() const {
    // Another control worker may be resetting a server pointer in setFault() at the same moment.
    std::lock_guard lock(_hostsMutex);
    Json hosts = Json::array();
    for (const auto& host : _hosts) {
        hosts.push_back({{"index", host->index},
                         {"port", host->port},
                         {"baseUrl", "https://127.0.0.1:" + std::to_string(host->port) + "/api/"},
                         {"fault", _service ? hostFaultName(_service->fault(host->index)) : "none"},
                         {"listening", host->server != nullptr}});
    }
    return hosts;
}

Json Sandbox::proxiesJson() const {
    Json out = Json::object();
    for (const UpstreamProxy* proxy : {_socks.get(), _http.get()}) {
        if (!proxy) {
            continue;
        }
        // Read once, so all the counters below come from the same snapshot.
        const auto stats = proxy->stats();
        out[proxy->kind() == UpstreamProxy::Kind::Socks5 ? "socks5" : "http"] = {
            {"port", proxy->port()},
            {"username", proxy->options().username},
            {"password", proxy->options().password},
            {"tunnels", stats.tunnels},
            {"refused", stats.refused},
            {"authFailures", stats.authFailures},
            {"destinations", stats.destinations}};
    }
    return out;
}

// Describes the run for sandbox.json and forms the base of /control/state. It contains the control
// token, the response key and the proxy passwords, so any copy of it needs the same care as those.
// It takes no lock: the ports it reads stay fixed after start().
Json Sandbox::info() const {
    Json urls = Json::array();
    for (const auto& host : _hosts) {
        urls.push_back("https://127.0.0.1:" + std::to_string(host->port) + "/api/");
    }
    Json proxies = Json::object();
    for (const UpstreamProxy* proxy : {_socks.get(), _http.get()}) {
        if (proxy) {
            proxies[proxy->kind() == UpstreamProxy::Kind::Socks5 ? "socks5" : "http"] = {
                {"port", proxy->port()},
                {"username", proxy->options().username},
                {"password", proxy->options().password}};
        }
    }
    return Json{
        {"pid", ::getpid()},
        {"apiBaseUrls", urls},
        {"termsHost", "127.0.0.1:" + std::to_string(_hosts[0]->port)},
        {"caFile", _options.stateDir.empty() ? std::string{} : caFile()},
        {"controlUrl", "http://127.0.0.1:" + std::to_string(_controlPort)},
        {"controlToken", _options.controlToken},
        {"salt", _options.salt},
        {"responseKey", _options.responseKey},
        {"fallbackDeviceId", _options.fallbackDeviceId},
        {"proxies", proxies},
        {"accounts",
         {{{"email", "member@nuvora.test"}, {"password", "member-pass"}, {"level", 1}},
          {{"countryCode", "+86"}, {"phone", "13800000000"}, {"password", "phone-pass"}, {"level", 0}}}}};
}

// Must run before the control server listens. Handlers report bad input by throwing, and the
// exception handler turns that into a 400 with the message as its reason.
void Sandbox::installControlRoutes() {
    httplib::Server& control = *_control;
    control.new_task_queue = [] { return new httplib::ThreadPool(4); };
    control.set_payload_max_length(maxBody);
    // Runs before route matching, so every path needs the token and an unknown one without it gets
    // 401, not 404. A missing header reads as empty text and fails the comparison.
    control.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const std::string given = request.get_header_value("Authorization");
        if (!constantTimeEquals(given, "Bearer " + _options.controlToken)) {
            setJson(response, 401, Json{{"error", "a valid control token is required"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    control.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string text = "control error";
            try {
                if (error) {
                    std::rethrow_exception(error);
                }
            } catch (const std::exception& e) {
                text = e.what();
            }
            setJson(response, 400, Json{{"error", text}});
        });
    // Every control body is a JSON value; a bad one is a 400 through the exception handler.
    auto body = [](const httplib::Request& request) {
        Json value = Json::parse(request.body, nullptr, false);
        if (value.is_discarded()) {
            throw std::invalid_argument("the body is not JSON");
        }
        return value;
    };
    auto done = [](httplib::Response& response) { setJson(response, 200, Json{{"ok", true}}); };

    control.Get("/control/state", [this](const httplib::Request&, httplib::Response& response) {
        Json state = info();
        state["settings"] = _service->settings();
        state["hosts"] = hostsJson();
        // Replaces the plain proxy entries from info() with ones that include the counters.
        state["proxies"] = proxiesJson();
        setJson(response, 200, state);
    });
    control.Put(R"(/control/hosts/(\d+))", [this, body, done](const httplib::Request& request,
                                                              httplib::Response& response) {
        // The pattern admits any digits: 7 is refused by setFault(), and a number too large for
        // int makes std::stoi throw. Both end as a 400.
        const int host = std::stoi(request.matches[1]);
        const Json value = body(request);
        // A body that is not an object is treated as an empty fault name, so it meets the same
        // check as a misspelt one.
        auto fault = parseHostFault(value.is_object() ? value.value("fault", std::string{}) : std::string{});
        if (!fault) {
            throw std::invalid_argument("fault must be none, down, hanging, http500 or envelope500");
        }
        std::string error;
        if (!setFault(host, *fault, error)) {
            throw std::invalid_argument(error);
        }
        done(response);
    });
    control.Put("/control/settings",
                [this, body](const httplib::Request& request, httplib::Response& response) {
                    _service->updateSettings(body(request));
                    setJson(response, 200, _service->settings());
                });
    control.Post("/control/answers",
                 [this, body, done](const httplib::Request& request, httplib::Response& response) {
                     const Json value = body(request);
                     // Entries are handed over in array order. If one is refused, the exception
                     // ends the loop with the entries before it already handed over.
                     if (value.is_array()) {
                         for (const Json& answer : value) {
                             _service->addScriptedAnswer(answer);
                         }
                     } else {
                         _service->addScriptedAnswer(value);
                     }
                     done(response);
                 });
    control.Delete("/control/answers", [this, done](const httplib::Request&, httplib::Response& response) {
        _service->clearScriptedAnswers();
        done(response);
    });
    control.Get("/control/requests", [this](const httplib::Request&, httplib::Response& response) {
        setJson(response, 200, _service->requests());
    });
    control.Delete("/control/requests", [this, done](const httplib::Request&, httplib::Response& response) {
        _service->clearRequests();
        done(response);
    });
    control.Get("/control/codes", [this](const httplib::Request&, httplib::Response& response) {
        setJson(response, 200, _service->codes());
    });
    control.Get(R"(/control/seed/(\w+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                    setJson(response, 200, _service->seed(request.matches[1]));
                });
    control.Put(R"(/control/seed/(\w+))",
                [this, body, done](const httplib::Request& request, httplib::Response& response) {
                    _service->replaceSeed(request.matches[1], body(request));
                    done(response);
                });
    control.Get("/control/users", [this](const httplib::Request&, httplib::Response& response) {
        setJson(response, 200, _service->users());
    });
    control.Patch(R"(/control/users/(\d+))",
                  [this, body, done](const httplib::Request& request, httplib::Response& response) {
                      // User ids are 64-bit, hence stoll; one beyond that range throws and is
                      // answered with 400.
                      _service->updateUser(std::stoll(request.matches[1]), body(request));
                      done(response);
                  });
    control.Post("/control/tokens/expire",
                 [this, done](const httplib::Request&, httplib::Response& response) {
                     _service->expireTokens();
                     done(response);
                 });
    control.Post(R"(/control/orders/([^/]+)/pay)",
                 [this, done](const httplib::Request& request, httplib::Response& response) {
                     // The return keeps done() from overwriting the 404 with a success.
                     if (!_service->payOrder(request.matches[1])) {
                         setJson(response, 404, Json{{"error", "no such order"}});
                         return;
                     }
                     done(response);
                 });
    control.Get("/control/uploads", [this](const httplib::Request&, httplib::Response& response) {
        setJson(response, 200, _service->uploads());
    });
    control.Get("/control/proxies", [this](const httplib::Request&, httplib::Response& response) {
        setJson(response, 200, proxiesJson());
    });
}

} // namespace nuvora::sandbox
