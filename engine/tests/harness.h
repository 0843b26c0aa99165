#pragma once

#include "core/json.h"
#include "core/net.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace nuvora::engine::test {

// A free loopback port (bound once and released).
int freePort();

// The engine refuses its clients this machine's loopback; tests start it with this
// entry in its environment to reach their local origins on these ports.
QString loopbackPorts(const std::vector<int>& ports);

// Acts as the client: listens on an ephemeral loopback port, starts the real
// BrambletCore with that port and talks the line protocol on the connection.
class EngineProcess final {
public:
    // With `listControlPort`, the control port is added to the loopback ports of
    // `environment` (it is known only here, before the engine starts).
    explicit EngineProcess(const QStringList& environment = {}, bool init = true,
                           bool listControlPort = false);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    bool connected() const { return _connection.valid(); }
    std::string home() const { return _home.path().toStdString(); }
    int mixedPort() const { return _mixedPort; }
    int controlPort() const { return _controlPort; }

    // Sends a request and waits for the reply with its id (null on timeout).
    Json call(const std::string& method, const Json& data = nullptr, int timeoutMs = 5000);
    // The request as the client sends it: the record as JSON text.
    Json callWith(const std::string& method, const Json& record, int timeoutMs = 5000) {
        return call(method, dumpJson(record), timeoutMs);
    }
    void sendRaw(const std::string& bytes);
    // Waits for a reply line with this id, whatever its method.
    Json waitId(const std::string& id, int timeoutMs);

    // Waits for a push {"type","data"} of `type` whose data passes `accept`.
    std::optional<Json> waitPush(const std::string& type, const std::function<bool(const Json&)>& accept,
                                 int timeoutMs = 5000);
    void clearPushes();

    // setupConfig with the mixed port filled in; returns the reply's data.
    Json setup(Json config, const Json& selected = Json::object(), const std::string& testUrl = "");

    void closeControl();
    void terminate() { _process.terminate(); }
    // Waits for the engine to end; false when it is still running after the time.
    bool waitExit(int timeoutMs, int* exitCode = nullptr);
    std::string standardError();

private:
    void readLoop();

    QTemporaryDir _home;
    Fd _listen;
    Fd _connection;
    QProcess _process;
    int _mixedPort = 0;
    int _controlPort = 0;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Json> _replies;
    std::deque<Json> _pushes;
    std::atomic<int> _counter{0};
};

struct CurlResult {
    int exitCode = -1;
    std::string body;
};
// Runs curl (no shell) with a time limit.
CurlResult curl(const QStringList& arguments, int timeoutMs = 10000);

// A local HTTP origin on 127.0.0.1: "/" answers `name`, "/bytes/<n>" n bytes.
class HttpOrigin final {
public:
    explicit HttpOrigin(std::string name = "origin");
    ~HttpOrigin();
    HttpOrigin(const HttpOrigin&) = delete;
    HttpOrigin& operator=(const HttpOrigin&) = delete;
    int port() const { return _port; }
    int hits() const { return _hits.load(); }
    std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/") const;
    // Serves a file's content under `path`.
    void serve(const std::string& path, const std::string& body, const std::string& subscription = "");

private:
    std::unique_ptr<httplib::Server> _server;
    std::function<void(const std::string&, const std::string&, const std::string&)> _serve;
    std::thread _thread;
    int _port = 0;
    std::atomic<int> _hits{0};
};

// A tiny upstream proxy on 127.0.0.1: SOCKS5 (user/password when set) or HTTP
// CONNECT (Basic auth when set). Counts the tunnels it opened.
class Upstream final {
public:
    enum class Kind { socks5, http };
    Upstream(Kind kind, std::string user = "", std::string password = "");
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;
    int port() const { return _port; }
    int tunnels() const { return _tunnels.load(); }

private:
    void acceptLoop();
    void serve(int fd);

    Kind _kind;
    std::string _user;
    std::string _password;
    Fd _listen;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _tunnels{0};
    std::atomic<int> _active{0};
    std::thread _thread;
};

// Connects to a SOCKS5 proxy and asks for host:port; returns the socket and the reply code.
Fd socks5Open(int proxyPort, const std::string& host, uint16_t port, int& replyCode);
// Connects to a TCP port on 127.0.0.1 (receive timeout 5 s).
Fd connectLoopback(int port);
// Sends a GET for "/" and reads the reply to its end.
std::string httpGet(int fd, const std::string& host);

} // namespace nuvora::engine::test
