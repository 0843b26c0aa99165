// The helper and the real engine together, as a hostile local user meets them: the engine's proxy
// port as a way to the helper, requests the engine itself sends to the helper, the engine writing
// where its caller may not, and what the engine runs with. The helper runs in-process on its fixed
// port, in a network namespace of this process's own; the test is the engine's client.
#include "engine_sha256.h"
#include "service/http/service.h"
#include "service/hub/hub.h"
#include "support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr int helperPort = 47890;
constexpr const char* helperGroup = "nogroup";
constexpr const char* hookVariable = "NUVORA_ENGINE_FAULT_LOOPBACK_PORTS";
constexpr const char* networkCapabilities = "0000000000003400"; // NET_BIND_SERVICE, NET_ADMIN, NET_RAW

// Before any test: the fixed port is then this process's own.
const bool privateNetwork = enterPrivateNetwork();

struct User {
    const char* name;
    uid_t uid;
    gid_t gid;
};

User userNamed(const char* name) {
    const passwd* entry = ::getpwnam(name);
    return entry == nullptr ? User{name, 0, 0} : User{name, entry->pw_uid, entry->pw_gid};
}

const User root{"root", 0, 0};
const User daemonUser = userNamed("daemon");
const User nobody = userNamed("nobody");

// Ends the process when a test runs past its limit, so a hang fails fast and names itself. The
// engine ends with it: it never outlives its control connection.
class Watchdog final {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : _thread([this, limit] {
            std::unique_lock lock(_mutex);
            if (!_changed.wait_for(lock, limit, [this] { return _done; })) {
                std::fprintf(stderr, "watchdog: the test ran longer than %lld s\n",
                             static_cast<long long>(limit.count()));
                std::_Exit(3);
            }
        }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(_mutex);
            _done = true;
        }
        _changed.notify_all();
        _thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _done = false;
    std::thread _thread;
};

bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int portOf(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return result == 0 ? ntohs(address.sin_port) : 0;
}

// The inode of the socket whose local and remote ports are these, from this namespace's table.
std::uint64_t socketInode(int localPort, int remotePort) {
    std::istringstream lines(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const auto port = [](const std::string& address) {
            const auto colon = address.find(':');
            return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
        };
        if (port(local) == localPort && port(remote) == remotePort)
            return std::stoull(inode);
    }
    return 0;
}

// The process that holds the socket with this inode, or 0.
pid_t holderOf(std::uint64_t inode) {
    if (inode == 0)
        return 0;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    pid_t found = 0;
    DIR* processes = ::opendir("/proc");
    for (dirent* process;
         processes != nullptr && found == 0 && (process = ::readdir(processes)) != nullptr;) {
        const pid_t pid = std::atoi(process->d_name);
        if (pid <= 0 || pid == ::getpid())
            continue;
        const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        for (dirent* fd; fds != nullptr && (fd = ::readdir(fds)) != nullptr;) {
            char target[64] = {};
            const std::string link = fdDir + "/" + fd->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && wanted == target) {
                found = pid;
                break;
            }
        }
        if (fds != nullptr)
            ::closedir(fds);
    }
    if (processes != nullptr)
        ::closedir(processes);
    return found;
}

// Acts as the engine's client: listens on a free loopback port, takes the engine's control
// connection and talks its line protocol (a request carries its record as JSON text; pushes come
// with a null id).
class EngineClient final {
public:
    EngineClient() {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listen, 4) != 0)
            throw std::runtime_error("cannot listen for the engine");
        _port = portOf(_listen, false);
    }
    ~EngineClient() {
        if (_connection >= 0)
            ::shutdown(_connection, SHUT_RDWR);
        if (_reader.joinable())
            _reader.join();
        if (_connection >= 0)
            ::close(_connection);
        ::close(_listen);
    }
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    int port() const { return _port; }

    // Takes the engine's connection if one arrives within `limit`.
    bool accept(std::chrono::milliseconds limit) {
        pollfd ready{_listen, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
            return false;
        _connection = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (_connection < 0)
            return false;
        _reader = std::thread([this] { readLoop(); });
        return true;
    }

    // The reply's data, or null when none came within 5 s.
    Json call(const std::string& method, const Json& record = nullptr) {
        const std::string id = method + "#" + std::to_string(++_counter);
        const Json data = record.is_null() ? Json() : Json(record.dump());
        if (!sendAll(_connection, Json{{"method", method}, {"data", data}, {"id", id}}.dump() + "\n"))
            return nullptr;
        std::unique_lock lock(_mutex);
        Json found;
        _changed.wait_for(lock, 5s, [&] {
            for (const auto& reply : _replies) {
                if (reply.value("id", Json()) == id) {
                    found = reply.value("data", Json());
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Sends initClash with this home folder and turns the engine's log on; the reply's data.
    Json init(const std::string& home) {
        Json result = call("initClash", {{"home-dir", home}, {"version", 6}});
        call("startLog");
        return result;
    }

    // setupConfig with this configuration; its data ("" when it was taken).
    Json setup(const Json& config) {
        return call("setupConfig", {{"config", config}, {"selected-map", Json::object()}, {"test-url", ""}});
    }

    // The first log line from the engine that contains `part`, waiting up to `limit` for it.
    std::optional<std::string> waitLog(const std::string& part, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(_mutex);
        std::optional<std::string> found;
        _changed.wait_for(lock, limit, [&] {
            for (const auto& line : _logs) {
                if (line.find(part) != std::string::npos) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Every log line so far, for failure messages.
    std::string logs() {
        std::lock_guard lock(_mutex);
        std::string all;
        for (const auto& line : _logs)
            all += line + "\n";
        return all;
    }

    // The engine process: the holder of the other end of the control connection.
    pid_t enginePid() const {
        return holderOf(socketInode(portOf(_connection, true), portOf(_connection, false)));
    }

private:
    void readLoop() {
        std::string buffer;
        char chunk[65536];
        for (ssize_t n; (n = ::recv(_connection, chunk, sizeof chunk, 0)) > 0;) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                Json message = Json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                std::lock_guard lock(_mutex);
                if (!message.is_object())
                    continue;
                if (message.value("method", "") == "message" && message.value("id", Json()).is_null()) {
                    const Json push = message.value("data", Json());
                    if (push.is_object() && push.value("type", "") == "log")
                        _logs.push_back(push["data"].value("Payload", ""));
                } else {
                    _replies.push_back(std::move(message));
                }
                _changed.notify_all();
            }
        }
        std::lock_guard lock(_mutex);
        _changed.notify_all();
    }

    int _listen = -1;
    int _port = 0;
    int _connection = -1;
    std::atomic<int> _counter{0};
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Json> _replies;
    std::vector<std::string> _logs;
};

// A local HTTP origin on 127.0.0.1 with fixed files; "/" answers "origin".
class Origin final {
public:
    explicit Origin(std::map<std::string, std::string> files = {}) {
        _server.Get(".*", [this, files](const httplib::Request& request, httplib::Response& response) {
            ++_hits;
            const auto file = files.find(request.path);
            response.set_content(file == files.end() ? "origin" : file->second, "text/plain");
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    ~Origin() {
        _server.stop();
        _thread.join();
    }
    int port() const { return _port; }
    int hits() const { return _hits; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }

private:
    httplib::Server _server;
    int _port = 0;
    std::atomic<int> _hits{0};
    std::thread _thread;
};

// Runs `body` in a child process as uid/gid without supplementary groups and returns what it
// returned; a child that hangs is killed after 10 s.
template <typename F>
std::string runAs(const User& user, F body) {
    return inChild([&]() -> std::string {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0)
            return std::string("cannot become ") + user.name;
        return body();
    });
}

// Sends `bytes` on `fd` and reads the answer until `complete` holds for it or the peer closes (the
// socket's 5 s receive limit bounds each read).
template <typename F>
std::string converse(int fd, const std::string& bytes, F complete) {
    std::string reply;
    if (!sendAll(fd, bytes))
        return reply;
    char buffer[4096];
    for (ssize_t n; !complete(reply) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
}

bool headComplete(const std::string& reply) {
    return reply.find("\r\n\r\n") != std::string::npos;
}

// "403" from "HTTP/1.1 403 Forbidden...".
std::string statusOf(const std::string& reply) {
    return reply.rfind("HTTP/1.", 0) == 0 && reply.size() >= 12 ? reply.substr(9, 3) : "no answer";
}

std::string connectLine(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

std::string portBytes(int port) {
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// The greeting without authentication and a CONNECT request in one go.
std::string socks5Ip(int port) {
    return std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + portBytes(port);
}

std::string socks5Name(const std::string& name, int port) {
    return std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) + name +
           portBytes(port);
}

std::string startBody(const std::string& engine, int controlPort) {
    return Json{{"path", engine}, {"arg", std::to_string(controlPort)}}.dump();
}

// A POST to the helper; `target` is its path, or for a proxy its absolute form.
std::string post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n" +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A loopback port free just now (bound once and released), for the engine's mixed port.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? portOf(fd, false) : 0;
    ::close(fd);
    return port;
}

// Connections this namespace's TCP has accepted so far, on any listening socket.
long passiveOpens() {
    std::istringstream lines(readFile("/proc/net/snmp"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Tcp: ", 0) != 0)
            continue;
        std::istringstream words(line.substr(5));
        std::vector<std::string> row;
        for (std::string word; words >> word;)
            row.push_back(word);
        if (names.empty()) {
            names = row;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < row.size(); ++i) {
            if (names[i] == "PassiveOpens")
                return std::stol(row[i]);
        }
    }
    return -1;
}

// The user's groups as the kernel lists them: sorted, blank-separated.
std::string groupsOf(const User& user) {
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ::getgrouplist(user.name, user.gid, groups.data(), &count);
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    std::sort(groups.begin(), groups.end());
    std::string text;
    for (gid_t g : groups)
        text += (text.empty() ? "" : " ") + std::to_string(g);
    return text;
}

std::string fourTimes(unsigned id) {
    const std::string one = std::to_string(id);
    return one + " " + one + " " + one + " " + one;
}

class BoundaryTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(privateNetwork);
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to start the engine for other users";
        ASSERT_NE(daemonUser.uid, 0u) << "no user daemon";
        ASSERT_NE(nobody.uid, 0u) << "no user nobody";
        ::unsetenv(hookVariable);
        // Readable and executable by every user, in a folder every user may enter.
        copyWithMode(BRAMBLET_CORE, engine, 0755);
        ServiceSettings settings;
        settings.group = helperGroup;
        _server = std::make_unique<HelperServer>(hub, settings);
        std::string error;
        ASSERT_TRUE(_server->bind(error)) << error;
        _serving = std::thread([this] { _server->serve(); });
    }

    void TearDown() override {
        if (_serving.joinable()) {
            rawRequest(helperPort, post("/stop", ""));
            _server->stop();
            _serving.join();
        }
        hub.stop();
        ::unsetenv(hookVariable);
    }

    // POST /start of the engine for `client`, sent as `user`.
    RawResponse startAs(const User& user, const EngineClient& client) {
        const std::string request = post("/start", startBody(engine, client.port()));
        return user.uid == 0 ? rawRequest(helperPort, request)
                             : rawRequestAs(user.uid, user.gid, helperPort, request);
    }

    // Starts the engine through the helper as `user` and takes its control connection.
    void startEngine(const User& user, EngineClient& client) {
        const RawResponse started = startAs(user, client);
        ASSERT_EQ(started.status, 200) << started.body;
        ASSERT_EQ(started.body, "") << "the start failed";
        ASSERT_TRUE(client.accept(5s)) << "the engine never connected\n" << logs();
    }

    void stopEngine() { EXPECT_EQ(rawRequest(helperPort, post("/stop", "")).status, 200); }

    // A folder owned by `owner` with `mode`, for the engine's home.
    std::string folder(const std::string& name, const User& owner, mode_t mode) {
        const std::string path = (dir / name).string();
        ::mkdir(path.c_str(), 0700);
        EXPECT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string logs() const {
        std::string all;
        for (const auto& entry : hub.getLogs())
            all += entry;
        return all;
    }

    Watchdog watchdog{60s};
    ScratchDir dir;
    const std::string engine = (dir / "BrambletCore").string();
    Hub hub{ENGINE_SHA256};
    std::unique_ptr<HelperServer> _server;
    std::thread _serving;
};

// A user outside the helper's group reaches the mixed port of an engine that root started and
// asks it for the helper: refused at the engine, whichever way the destination is named and even
// when the test hook lists the helper's port. The helper never sees a connection, and the engine
// it runs is the same one afterwards. A port the hook lists is reachable the same way, so the
// tunnel itself works.
TEST_F(BoundaryTest, TheHelperIsNotReachableThroughTheEnginesMixedPort) {
    Origin origin;
    struct Case {
        std::string name;
        std::optional<std::string> hook;
        bool originOpen;
    };
    const std::vector<Case> cases = {
        {"without the hook", std::nullopt, false},
        {"with the helper's port listed", "47890", false},
        {"with the helper's and the origin's ports listed", "47890," + std::to_string(origin.port()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hook)
            ::setenv(hookVariable, c.hook->c_str(), 1);
        else
            ::unsetenv(hookVariable);
        EngineClient client;
        startEngine(root, client);
        const pid_t enginePid = client.enginePid();
        ASSERT_NE(enginePid, 0);
        ASSERT_EQ(client.init(folder("home-" + std::to_string(client.port()), root, 0700)), true);
        const int mixedPort = freePort();
        ASSERT_EQ(
            client.setup({{"mixed-port", mixedPort}, {"log-level", "debug"}, {"rule", {"MATCH,DIRECT"}}}),
            "");
        ASSERT_EQ(client.call("startListener"), true) << client.logs();

        struct Probe {
            std::string label;
            std::string bytes;
            bool socks;
        };
        const std::vector<Probe> probes = {
            {"connect 127.0.0.1", connectLine("127.0.0.1:47890"), false},
            {"connect localhost", connectLine("localhost:47890"), false},
            {"connect [::ffff:127.0.0.1]", connectLine("[::ffff:127.0.0.1]:47890"), false},
            // The request the attack needs, in the proxy's absolute form.
            {"post /start", post("http://127.0.0.1:47890/start", startBody(engine, client.port())), false},
            {"socks5 127.0.0.1", socks5Ip(helperPort), true},
            {"socks5 localhost", socks5Name("localhost", helperPort), true},
        };
        const auto logsBefore = hub.getLogs();
        const long opensBefore = passiveOpens();
        const std::string report = runAs(daemonUser, [&] {
            std::string out;
            for (const auto& probe : probes) {
                const int fd = connectTo(mixedPort);
                // The greeting's answer (2 bytes) and the request's (10) for SOCKS5.
                const std::string reply = converse(fd, probe.bytes, [&](const std::string& r) {
                    return probe.socks ? r.size() >= 12 : headComplete(r);
                });
                ::close(fd);
                out +=
                    probe.label + "=" +
                    (probe.socks ? (reply.size() >= 4 ? std::to_string(static_cast<unsigned char>(reply[3]))
                                                      : std::string("no answer"))
                                 : statusOf(reply)) +
                    "\n";
            }
            const int fd = connectTo(mixedPort);
            std::string reply =
                converse(fd, connectLine("127.0.0.1:" + std::to_string(origin.port())), headComplete);
            if (statusOf(reply) == "200")
                reply = converse(fd, "GET / HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n",
                                 [](const std::string&) { return false; });
            ::close(fd);
            out += "origin=" + statusOf(reply) +
                   (reply.find("origin") != std::string::npos ? " origin" : "") + "\n";
            return out;
        });
        SCOPED_TRACE(report);
        for (const auto& probe : probes)
            EXPECT_EQ(reportValue(report, probe.label), std::string(probe.socks ? "2" : "403"))
                << probe.label;
        EXPECT_EQ(reportValue(report, "origin"), std::string(c.originOpen ? "200 origin" : "403"));

        // The only connections accepted were daemon's at the mixed port and the engine's at the
        // origin: none at the helper, so every refusal above was the engine's (the helper refuses
        // what the engine relays too, with the same status).
        const long expectedOpens = static_cast<long>(probes.size()) + 1 + (c.originOpen ? 1 : 0);
        EXPECT_EQ(passiveOpens() - opensBefore, expectedOpens);
        EXPECT_EQ(hub.getLogs(), logsBefore);
        EXPECT_TRUE(client.waitLog("refused: this machine's loopback is not reachable")) << client.logs();
        EXPECT_EQ(client.enginePid(), enginePid) << "the engine was replaced";
        EXPECT_EQ(client.call("getIsInit"), true) << "the engine's client lost it";
        stopEngine();
    }
}

// Requests the engine itself sends to the helper (a rule provider's download and a relay through
// upstream proxies, which the controller names and the loopback refusal leaves alone) come from a
// socket the engine holds: refused, whatever user the engine runs as. Served, they would get 200
// (/ping) and 405 (CONNECT) for either caller.
TEST_F(BoundaryTest, RequestsFromTheEnginesOwnSocketsAreRefused) {
    for (const User& caller : {root, nobody}) {
        SCOPED_TRACE(std::string("engine started for ") + caller.name);
        EngineClient client;
        startEngine(caller, client);
        ASSERT_EQ(client.init(folder("home-" + std::string(caller.name), caller, 0700)), true);
        const int mixedPort = freePort();
        const Json helperProxy = {{"type", "http"}, {"server", "127.0.0.1"}, {"port", helperPort}};
        Json first = helperProxy;
        first["name"] = "helper";
        Json second = helperProxy;
        second["name"] = "helper again";
        // The second hop makes the first CONNECT name the helper itself, with its own Host.
        const Json config = {
            {"mixed-port", mixedPort},
            {"log-level", "debug"},
            {"proxies", {first, second}},
            {"proxy-groups",
             {{{"name", "chain"}, {"type", "relay"}, {"proxies", {"helper", "helper again"}}}}},
            {"rule-providers",
             {{"ping",
               {{"type", "http"},
                {"behavior", "domain"},
                {"url", "http://127.0.0.1:47890/ping"},
                {"path", "p.yaml"}}}}},
            {"rule", {"MATCH,chain"}}};
        ASSERT_EQ(client.setup(config), "");
        ASSERT_EQ(client.call("startListener"), true) << client.logs();
        EXPECT_TRUE(client.waitLog("[Provider] ping: download answered status 403")) << client.logs();

        const std::string reply = runAs(daemonUser, [&] {
            const int fd = connectTo(mixedPort);
            const std::string answer = converse(fd, connectLine("192.0.2.1:80"), headComplete);
            ::close(fd);
            return answer;
        });
        EXPECT_EQ(statusOf(reply), "502") << reply;
        EXPECT_TRUE(client.waitLog("http upstream: HTTP/1.1 403")) << client.logs();
        stopEngine();
    }
}

// A user outside the helper's group cannot start the engine at all.
TEST_F(BoundaryTest, AStartFromOutsideTheGroupIsRefusedAndNothingStarts) {
    EngineClient client;
    const RawResponse refused = startAs(daemonUser, client);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "only root and members of the group \"nogroup\" may use this service\n");
    EXPECT_FALSE(client.accept(1s)) << "an engine connected";
    EXPECT_EQ(hub.getLogs(), std::vector<std::string>{});
}

// initClash names a home folder and a rule provider downloads into it: the engine writes only where
// its caller may. Root's engine has no CAP_DAC_OVERRIDE, so a folder root may not write by its
// mode bits stays untouched too. A root-owned 0700 folder is no probe for a root caller: the owner
// bits let uid 0 write there without any capability; it shows the download does get written where
// the caller may write, as does nobody's own folder.
TEST_F(BoundaryTest, AHomeFolderTheCallerMayNotWriteStaysEmpty) {
    const std::string rules = "payload:\n  - '+.blocked.test'\n";
    Origin origin({{"/rules", rules}});
    struct Case {
        const char* name;
        User caller;
        User owner;
        mode_t mode;
        bool written;
    };
    const std::vector<Case> cases = {
        {"nobody, root's 0700 folder", nobody, root, 0700, false},
        {"nobody, its own 0700 folder", nobody, nobody, 0700, true},
        {"root, daemon's 0700 folder", root, daemonUser, 0700, false},
        {"root, root's 0500 folder", root, root, 0500, false},
        {"root, root's 0700 folder", root, root, 0700, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = folder("home-" + std::to_string(++index), c.owner, c.mode);
        EngineClient client;
        startEngine(c.caller, client);
        // The engine takes the folder; only writing into it fails.
        ASSERT_EQ(client.init(home), true) << client.logs();
        const Json provider = {{"type", "http"},
                               {"behavior", "domain"},
                               {"url", origin.url("/rules")},
                               {"path", "provider.yaml"}};
        const Json config = {{"mixed-port", freePort()},
                             {"log-level", "debug"},
                             {"rule-providers", {{"list", provider}}},
                             {"rule", {"RULE-SET,list,REJECT", "MATCH,DIRECT"}}};
        ASSERT_EQ(client.setup(config), "");
        // Logged once the download was applied and written, or once it failed.
        const auto outcome = client.waitLog("[Provider] list");
        ASSERT_TRUE(outcome) << client.logs();
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(home))
            entries.push_back(entry.path().filename().string());
        if (c.written) {
            EXPECT_EQ(*outcome, "[Provider] list loaded");
            EXPECT_EQ(entries, std::vector<std::string>{"provider.yaml"});
            EXPECT_EQ(readFile(home + "/provider.yaml"), rules);
        } else {
            EXPECT_NE(*outcome, "[Provider] list loaded");
            EXPECT_EQ(entries, std::vector<std::string>{}) << *outcome;
        }
        stopEngine();
    }
}

// The real engine as the helper starts it: the caller's user and groups, only the network
// capabilities, and no way back to more.
TEST_F(BoundaryTest, TheEngineRunsAsItsCallerWithOnlyTheNetworkCapabilities) {
    for (const User& caller : {root, nobody}) {
        SCOPED_TRACE(std::string("caller ") + caller.name);
        EngineClient client;
        startEngine(caller, client);
        ASSERT_EQ(client.init(folder("home-" + std::string(caller.name), caller, 0700)), true);
        const pid_t pid = client.enginePid();
        ASSERT_NE(pid, 0);
        auto status = processStatus(pid);
        EXPECT_EQ(status["Uid"], fourTimes(caller.uid));
        EXPECT_EQ(status["Gid"], fourTimes(caller.gid));
        EXPECT_EQ(status["Groups"], groupsOf(caller));
        EXPECT_EQ(status["CapPrm"], networkCapabilities);
        EXPECT_EQ(status["CapEff"], networkCapabilities);
        EXPECT_EQ(status["CapBnd"], networkCapabilities);
        EXPECT_EQ(status["CapAmb"], networkCapabilities);
        EXPECT_EQ(status["NoNewPrivs"], "1");
        stopEngine();
        EXPECT_TRUE(waitFor([&] { return !processExists(pid); })) << "/stop left the engine running";
    }
}

} // namespace
