/*
 * Runs the engine as a child process and supplies the network peers a test needs around it: an
 * HTTP origin, an upstream proxy and small client helpers. EngineProcess listens first, passes its
 * port number to the child and accepts the connection. From then on a reader thread sorts
 * newline-ended JSON into replies and pushes, and the waiting calls take them out under one mutex.
 * HttpOrigin and Upstream work on threads of their own and count what reaches them, so a test can
 * tell which way its traffic went. All three join their thread on destruction.
 */
#include "harness.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <QProcessEnvironment>

#include <chrono>
#include <map>
#include <random>

namespace nuvora::engine::test {

namespace {

// Polling first bounds the wait, where accept4 alone could block for good. A timeout or a poll
// error gives an invalid Fd.
Fd acceptWithin(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        return {};
    }
    return Fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
}

} // namespace

int freePort() {
    // Below the ephemeral range (32768 and up by default): a port picked here
    // cannot be taken meanwhile by an outgoing connection of a parallel test,
    // as an ephemeral one can while the load tests open thousands.
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        // A successful bind proves the port is free, and fd gives it up again on return. The
        // number is therefore not reserved, and the caller should use it soon.
        if (fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return port;
    }
    // Reached only after 200 failed picks. This port comes from listenLoopback and need not lie in
    // the range above.
    int port = 0;
    Fd fd = net::listenLoopback(port);
    return port;
}

// Builds a whole NAME=value entry as the EngineProcess constructor expects: ports 8080 and 9090
// end up as "=8080,9090" after the name.
QString loopbackPorts(const std::vector<int>& ports) {
    QStringList list;
    for (int port : ports) {
        list << QString::number(port);
    }
    return "NUVORA_ENGINE_FAULT_LOOPBACK_PORTS=" + list.join(',');
}

// A child that does not connect within 5 s is not reported by an exception: connected() is then
// false and neither the reader nor the initClash call is started.
EngineProcess::EngineProcess(const QStringList& environment, bool init, bool listControlPort) {
    int port = 0;
    _listen = net::listenLoopback(port);
    _controlPort = port;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        // Splits at the first '=', so the value may hold more of them: "A=b=c" sets A to "b=c". An
        // entry replaces an inherited variable of the same name.
        int eq = entry.indexOf('=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    // Must follow the loop, because it extends the value the loop may just have set: "8080" with
    // control port 41000 becomes "8080,41000".
    if (listControlPort) {
        const QString name = "NUVORA_ENGINE_FAULT_LOOPBACK_PORTS";
        env.insert(name, env.value(name) + "," + QString::number(port));
    }
    _process.setProcessEnvironment(env);
    // The socket is already listening here, so the child may connect at any moment after its
    // start.
    _process.start(BRAMBLET_CORE_PATH, {QString::number(port)});
    _connection = acceptWithin(_listen.get(), 5000);
    // The reader has to run before initClash is sent, since replies reach call() only through it.
    if (_connection.valid()) {
        _reader = std::thread(&EngineProcess::readLoop, this);
    }
    // Only picks a number. Nothing listens on it until a configuration such as the one from
    // setup() names it.
    _mixedPort = freePort();
    if (init && _connection.valid()) {
        callWith("initClash", {{"home-dir", home()}, {"version", 6}});
    }
}

// Closes the control connection first and gives the engine 3 s to end by itself before it is
// killed.
EngineProcess::~EngineProcess() {
    closeControl();
    if (_process.state() != QProcess::NotRunning && !_process.waitForFinished(3000)) {
        _process.kill();
        _process.waitForFinished(2000);
    }
}

// Runs on the _reader thread until recv reports the end or an error, which closeControl() brings
// about with its shutdown.
void EngineProcess::readLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(_connection.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        // One chunk may hold several lines or part of one. What follows the last newline stays in
        // the buffer until the next chunk completes it.
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            Json message;
            try {
                message = Json::parse(line);
            } catch (...) {
                // An exception leaving the thread would end the whole test program, so a bad line
                // is kept as a reply with a null id, which no waitId() call matches.
                message = {{"method", "unparsable"}, {"data", line}, {"id", nullptr}};
            }
            std::lock_guard lock(_mutex);
            // A missing id reads as null here, so a push may leave it out. A "message" line with
            // an id counts as a reply.
            if (message.is_object() && message["method"] == "message" && message["id"].is_null()) {
                _pushes.push_back(message["data"]);
            } else {
                _replies.push_back(message);
            }
            _changed.notify_all();
        }
    }
    std::lock_guard lock(_mutex);
    _changed.notify_all();
}

// Sends the bytes as they are. The caller adds the newline that ends a record, and may also send
// broken input.
void EngineProcess::sendRaw(const std::string& bytes) {
    net::writeAll(_connection.get(), bytes);
}

Json EngineProcess::waitId(const std::string& id, int timeoutMs) {
    std::unique_lock lock(_mutex);
    Json found;
    // The condition runs before the first sleep, so a reply that came earlier is found too. It
    // also removes the match, and must return at once because erase invalidates the iterator.
    _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto it = _replies.begin(); it != _replies.end(); ++it) {
            if ((*it)["id"] == id) {
                found = *it;
                _replies.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

// The counter is shared by all methods, giving ids such as "initClash#1" and then "setupConfig#2".
// Replies may thus arrive in any order, and a late reply to a call that timed out cannot be taken
// for a newer one.
Json EngineProcess::call(const std::string& method, const Json& data, int timeoutMs) {
    std::string id = method + "#" + std::to_string(++_counter);
    sendRaw(dumpJson(Json{{"method", method}, {"data", data}, {"id", id}}) + "\n");
    return waitId(id, timeoutMs);
}

// Takes the oldest match and leaves other pushes queued, so an earlier push can satisfy a later
// wait unless clearPushes() ran in between. `accept` runs with _mutex held and may see the same
// push several times: it must not call back into methods that lock it.
std::optional<Json> EngineProcess::waitPush(const std::string& type,
                                            const std::function<bool(const Json&)>& accept, int timeoutMs) {
    std::unique_lock lock(_mutex);
    std::optional<Json> found;
    _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto it = _pushes.begin(); it != _pushes.end(); ++it) {
            if ((*it)["type"] == type && accept((*it)["data"])) {
                found = (*it)["data"];
                _pushes.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

// Drops only what the reader has queued so far. A push still on its way arrives afterwards.
void EngineProcess::clearPushes() {
    std::lock_guard lock(_mutex);
    _pushes.clear();
}

// A mixed-port already in `config` wins, and mixedPort() then does not tell the port in use. The
// text "no reply" sets a timeout apart from a reply whose data is null.
Json EngineProcess::setup(Json config, const Json& selected, const std::string& testUrl) {
    if (!config.contains("mixed-port")) {
        config["mixed-port"] = _mixedPort;
    }
    Json reply =
        callWith("setupConfig", {{"config", config}, {"selected-map", selected}, {"test-url", testUrl}});
    return reply.is_null() ? Json("no reply") : reply["data"];
}

void EngineProcess::closeControl() {
    if (_connection.valid()) {
        ::shutdown(_connection.get(), SHUT_RDWR);
    }
    // The shutdown wakes the reader from its blocking recv. It must be joined before reset(), as
    // it still uses the descriptor. A second call finds nothing left to do, so the destructor may
    // follow an explicit close.
    if (_reader.joinable()) {
        _reader.join();
    }
    _connection.reset();
}

// Returns true at once when the process is not running. On false, `exitCode` is left untouched.
bool EngineProcess::waitExit(int timeoutMs, int* exitCode) {
    if (_process.state() != QProcess::NotRunning && !_process.waitForFinished(timeoutMs)) {
        return false;
    }
    if (exitCode) {
        *exitCode = _process.exitCode();
    }
    return true;
}

// Reading empties the buffer, so a second call returns only newer output.
std::string EngineProcess::standardError() {
    return _process.readAllStandardError().toStdString();
}

CurlResult curl(const QStringList& arguments, int timeoutMs) {
    QProcess process;
    // curl's own limit is a second shorter than ours (10000 gives 9), so it normally ends with its
    // own exit code before it is killed. Pass at least 2000 to leave it a full second.
    QStringList all{"-s", "--max-time", QString::number(timeoutMs / 1000 - 1), "--noproxy", ""};
    all += arguments;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inherited proxy settings could send the request through a proxy the test did not name.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        env.remove(name);
    }
    process.setProcessEnvironment(env);
    process.start("curl", all);
    CurlResult result;
    // Also taken when curl cannot be started. The result keeps exit code -1 and an empty body.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    result.exitCode = process.exitCode();
    result.body = process.readAllStandardOutput().toStdString();
    return result;
}

// Maps a path to its body and subscription header. Both the request handler and serve() hold it,
// on different threads, hence the mutex.
struct OriginRoutes {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>> files;
};

HttpOrigin::HttpOrigin(std::string name)
    : _server(std::make_unique<httplib::Server>()) {
    auto routes = std::make_shared<OriginRoutes>();
    // One request per connection, so a client cannot reuse an earlier connection for its next
    // request.
    _server->set_keep_alive_max_count(1);
    _server->Get(".*", [this, name, routes](const httplib::Request& request, httplib::Response& response) {
        ++_hits;
        // "/bytes/" has 7 characters, so "/bytes/2048" leaves "2048" and gets that many 'x'. This
        // comes before the files, so a file stored under that prefix is not served.
        if (request.path.rfind("/bytes/", 0) == 0) {
            response.set_content(std::string(std::stoul(request.path.substr(7)), 'x'),
                                 "application/octet-stream");
            return;
        }
        std::lock_guard lock(routes->mutex);
        auto it = routes->files.find(request.path);
        if (it != routes->files.end()) {
            if (!it->second.second.empty()) {
                response.set_header("subscription-userinfo", it->second.second);
            }
            response.set_content(it->second.first, "text/plain");
            return;
        }
        // Any other path answers with the name, which tells a test which origin it reached.
        response.set_content(name, "text/plain");
    });
    _serve = [routes](const std::string& path, const std::string& body, const std::string& subscription) {
        std::lock_guard lock(routes->mutex);
        routes->files[path] = {body, subscription};
    };
    // Binding here and not in the thread makes port() valid as soon as the constructor returns.
    _port = _server->bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server->listen_after_bind(); });
}

HttpOrigin::~HttpOrigin() {
    // listen_after_bind() blocks its thread until stop(), so joining first would hang.
    _server->stop();
    _thread.join();
}

void HttpOrigin::serve(const std::string& path, const std::string& body, const std::string& subscription) {
    _serve(path, body, subscription);
}

// `host` only goes into the text: a name such as "a.test" can lead to this same origin through a
// proxy that maps it.
std::string HttpOrigin::url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(_port) + path;
}

// An empty user turns authentication off for both kinds. The thread starts last because it uses
// _listen.
Upstream::Upstream(Kind kind, std::string user, std::string password)
    : _kind(kind)
    , _user(std::move(user))
    , _password(std::move(password)) {
    _listen = net::listenLoopback(_port);
    _thread = std::thread(&Upstream::acceptLoop, this);
}

// Once the accept loop is joined, _active can only fall. The wait is needed because the detached
// threads still use this object.
Upstream::~Upstream() {
    _stop = true;
    _thread.join();
    while (_active.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Upstream::acceptLoop() {
    // The 100 ms limit on each accept is what lets the loop notice _stop.
    while (!_stop) {
        Fd client = acceptWithin(_listen.get(), 100);
        if (client.valid()) {
            // Counted before the thread exists, so the destructor cannot see zero while one is
            // about to start. release() hands the descriptor to the thread, which closes it.
            ++_active;
            std::thread([this, fd = client.release()] {
                serve(fd);
                ::close(fd);
                --_active;
            }).detach();
        }
    }
}

// Reads the proxy request, dials the target, answers and then relays both ways. The receive
// timeout keeps a silent client from holding up the handshake, and with it the destructor.
void Upstream::serve(int fd) {
    net::setReceiveTimeout(fd, 3000);
    Target target;
    auto ipOf = [](const std::string& host) -> std::vector<std::string> {
        // Test names stand for this machine.
        if (host.size() > 5 && host.compare(host.size() - 5, 5, ".test") == 0) {
            return {"127.0.0.1"};
        }
        std::string error;
        auto ips = net::resolveSystem(host, error);
        return ips;
    };
    if (_kind == Kind::socks5) {
        unsigned char head[2];
        unsigned char methods[255];
        if (!net::readExact(fd, head, 2) || head[0] != 5 || !net::readExact(fd, methods, head[1])) {
            return;
        }
        if (!_user.empty()) {
            // Method 2 is user and password. A client that does not offer it is refused with 0xff.
            if (std::find(methods, methods + head[1], 2) == methods + head[1]) {
                net::writeAll(fd, std::string("\x05\xff", 2));
                return;
            }
            net::writeAll(fd, std::string("\x05\x02", 2));
            unsigned char ver = 0;
            unsigned char length = 0;
            if (!net::readExact(fd, &ver, 1) || !net::readExact(fd, &length, 1)) {
                return;
            }
            std::string user(length, '\0');
            net::readExact(fd, user.data(), length);
            net::readExact(fd, &length, 1);
            std::string password(length, '\0');
            net::readExact(fd, password.data(), length);
            bool ok = user == _user && password == _password;
            // The explicit length is needed because a C string would stop at the zero byte that
            // means success.
            net::writeAll(fd, std::string(ok ? "\x01\x00" : "\x01\x01", 2));
            if (!ok) {
                return;
            }
        } else {
            net::writeAll(fd, std::string("\x05\x00", 2));
        }
        unsigned char request[4];
        if (!net::readExact(fd, request, 4)) {
            return;
        }
        if (request[3] == 1) {
            unsigned char a[4];
            net::readExact(fd, a, 4);
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, a, text, sizeof text);
            target.host = text;
        } else if (request[3] == 3) {
            unsigned char length = 0;
            net::readExact(fd, &length, 1);
            target.host.resize(length);
            net::readExact(fd, target.host.data(), length);
        } else {
            return;
        }
        unsigned char port[2];
        net::readExact(fd, port, 2);
        // The high byte comes first: 0x01 and 0xbb give 443.
        target.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    } else {
        std::string head;
        std::string rest;
        if (!net::readHttpHead(fd, head, rest)) {
            return;
        }
        if (!_user.empty() && head.find("Proxy-Authorization: Basic " +
                                        net::base64(_user + ":" + _password)) == std::string::npos) {
            net::writeAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Skips the 8 characters of "CONNECT ", so "CONNECT a.test:443 HTTP/1.1" gives
        // "a.test:443". The last colon then separates host and port.
        std::string authority = head.substr(8, head.find(' ', 8) - 8);
        target.host = authority.substr(0, authority.rfind(':'));
        target.port = static_cast<uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    }
    std::string error;
    Fd remote = net::dialAddresses(ipOf(target.host), target.port, 3000, error);
    if (_kind == Kind::socks5) {
        // Both replies are 10 bytes long, with an all-zero IPv4 address and port, which is the
        // length socks5Open() reads.
        net::writeAll(fd, std::string(remote.valid() ? "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                                     : "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00",
                                      10));
    } else {
        net::writeAll(fd, remote.valid() ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    }
    if (!remote.valid()) {
        return;
    }
    // Refused logins and failed dials have returned by now, so they do not count as tunnels.
    ++_tunnels;
    char buffer[16384];
    // open[0] is the direction from client to target, open[1] the way back. Each ends on its own.
    bool open[2] = {true, true};
    while (!_stop && (open[0] || open[1])) {
        pollfd fds[2] = {{fd, static_cast<short>(open[0] ? POLLIN : 0), 0},
                         {remote.get(), static_cast<short>(open[1] ? POLLIN : 0), 0}};
        // The short timeout makes an idle tunnel check _stop regularly.
        if (::poll(fds, 2, 100) < 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            int from = i == 0 ? fd : remote.get();
            int to = i == 0 ? remote.get() : fd;
            ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // Passes the end of data on but keeps the other direction going, so a client that
                // has finished sending still gets its answer.
                open[i] = false;
                ::shutdown(to, SHUT_WR);
            } else if (!net::writeAll(to, buffer, static_cast<size_t>(n))) {
                return;
            }
        }
    }
}

Fd connectLoopback(int port) {
    std::string error;
    Fd fd = net::dialAddresses({"127.0.0.1"}, static_cast<uint16_t>(port), 3000, error);
    if (fd.valid()) {
        net::setReceiveTimeout(fd.get(), 5000);
    }
    return fd;
}

// A code of -1 means the exchange broke off before an answer. The socket is also returned when the
// proxy refuses, so check for code 0 and not just a valid Fd.
Fd socks5Open(int proxyPort, const std::string& host, uint16_t port, int& replyCode) {
    replyCode = -1;
    Fd fd = connectLoopback(proxyPort);
    if (!fd.valid()) {
        return {};
    }
    unsigned char reply[2];
    // Offers only method 0, no authentication, so an Upstream with a user refuses it.
    if (!net::writeAll(fd.get(), std::string("\x05\x01\x00", 3)) || !net::readExact(fd.get(), reply, 2) ||
        reply[1] != 0) {
        return {};
    }
    std::string request("\x05\x01\x00", 3);
    in_addr a4{};
    // An IPv4 address goes as 4 raw bytes, anything else as a name for the proxy to resolve:
    // "a.test" is sent as 3, 6 and the text. The length is one byte, so a name may have at most
    // 255 characters.
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(&a4), 4);
    } else {
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    // Expects an answer with an IPv4 address: 4 bytes of header, 4 of address and 2 of port.
    unsigned char answer[10];
    if (!net::writeAll(fd.get(), request) || !net::readExact(fd.get(), answer, 10)) {
        return {};
    }
    replyCode = answer[1];
    return fd;
}

// Returns the status line and headers along with the body. It relies on the peer closing the
// connection; a receive timeout also ends the loop, with what has arrived so far. The caller keeps
// the descriptor.
std::string httpGet(int fd, const std::string& host) {
    net::writeAll(fd, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

} // namespace nuvora::engine::test
