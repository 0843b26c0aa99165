// Measures the engine against direct loopback connections in one run, as paired
// runs: each pair takes the baseline and the engine in turn, and each figure is
// the min / median / max over the pairs of its ratio (or difference) to the
// baseline of the same pair.
//   bulk / direct          one large transfer each way, and the same through a
//                          bare two-thread relay, for what relaying costs here
//   set-up added           connect, CONNECT, end of the reply, close
//   RSS per held tunnel    1,000 open tunnels against the idle engine
//   5,000 rules / MATCH    per-connection time, unmatched rules then MATCH
// A failed run is reported and counted; the process exits 1 if any failed.
// Usage: bench_engine [--pairs N] [--only bulk|setup|held|rules]
#include "core/json.h"
#include "core/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace nuvora::engine;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr size_t bulkBytes = size_t(1) << 30;
constexpr int setupPerSide = 200; // connections per side in one pair
constexpr int heldTunnels = 1000;
constexpr int ruleCount = 5000;
constexpr int ioTimeoutMs = 5000;
// A figure stops after this many failed pairs, which keeps a broken engine's run short.
constexpr int failureLimit = 3;
// Resolved through the profile's hosts, so that name rules really compare it.
constexpr const char* ruleTargetHost = "origin.bench.test";

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void setTimeouts(int fd, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The same plain blocking dial for both sides of a pair, so neither pays for
// extra system calls the other does not make.
Fd dial(int port, std::string& error) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    setTimeouts(fd.get(), ioTimeoutMs);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = "connect to port " + std::to_string(port) + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

// Sends an HTTP CONNECT and reads its reply. Bytes that arrive with the reply
// belong to the tunnel and are returned in `rest`.
bool connectThrough(int fd, const std::string& host, int port, std::string& rest, std::string& error) {
    std::string target = host + ":" + std::to_string(port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    std::string head;
    if (!net::writeAll(fd, request)) {
        error = "CONNECT could not be sent";
        return false;
    }
    if (!net::readHttpHead(fd, head, rest)) {
        error = "no reply to CONNECT within " + std::to_string(ioTimeoutMs) + " ms";
        return false;
    }
    if (head.find(" 200 ") == std::string::npos) {
        error = "CONNECT refused: " + head.substr(0, head.find("\r\n"));
        return false;
    }
    return true;
}

// Reads to the end of the stream; false on an error or timeout.
bool drain(int fd, size_t& total) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        total += static_cast<size_t>(n);
    }
}

// Accepts with a 100 ms poll so that a stop request is seen.
class Acceptor {
public:
    Acceptor() {
        _listen = net::listenLoopback(_port, 4096);
        if (!_listen.valid()) {
            std::perror("listen");
        }
    }
    bool valid() const { return _listen.valid(); }
    int port() const { return _port; }

protected:
    Fd _listen;
    int _port = 0;
    std::atomic<bool> _stop{false};
};

// Sends `bulkBytes` to each client in turn, then reads to its end.
class BulkOrigin final : public Acceptor {
public:
    BulkOrigin() {
        _thread = std::thread([this] { run(); });
    }
    ~BulkOrigin() {
        _stop = true;
        _thread.join();
    }

private:
    void run() {
        std::vector<char> chunk(1 << 20, 'x');
        while (!_stop) {
            pollfd p{_listen.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            Fd fd(::accept4(_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd.valid()) {
                continue;
            }
            setTimeouts(fd.get(), ioTimeoutMs);
            size_t left = bulkBytes;
            while (left > 0 && !_stop) {
                size_t n = std::min(left, chunk.size());
                if (!net::writeAll(fd.get(), chunk.data(), n)) {
                    break;
                }
                left -= n;
            }
            ::shutdown(fd.get(), SHUT_WR);
            size_t ignored = 0;
            drain(fd.get(), ignored);
        }
    }

    std::thread _thread;
};

// A relay with no engine around it: for each client it dials the bulk origin, one
// thread reads into a ring while another sends from it, and both spin instead of
// sleeping. What it loses against direct is what relaying costs on this machine:
// about the most the engine's bulk figure can reach here.
class BareRelay final : public Acceptor {
public:
    explicit BareRelay(int originPort)
        : _originPort(originPort) {
        _thread = std::thread([this] { run(); });
    }
    ~BareRelay() {
        _stop = true;
        _thread.join();
    }

private:
    static constexpr size_t ringBytes = size_t(2) << 20;
    static constexpr size_t readBytes = size_t(64) << 10;

    void run() {
        std::vector<char> ring(ringBytes);
        while (!_stop) {
            pollfd p{_listen.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            Fd client(::accept4(_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string error;
            Fd origin = client.valid() ? dial(_originPort, error) : Fd();
            if (origin.valid()) {
                setTimeouts(client.get(), ioTimeoutMs);
                setTimeouts(origin.get(), ioTimeoutMs);
                relay(origin.get(), client.get(), ring.data());
            }
        }
    }

    static void relay(int from, int to, char* ring) {
        std::atomic<size_t> head{0};
        std::atomic<size_t> tail{0};
        std::atomic<bool> ended{false};
        std::atomic<bool> failed{false};
        std::thread writer([&] {
            while (!failed) {
                const size_t t = tail.load();
                const size_t h = head.load();
                if (h == t) {
                    if (ended) {
                        break;
                    }
                    continue;
                }
                const size_t at = t % ringBytes;
                ssize_t n = ::send(to, ring + at, std::min(h - t, ringBytes - at), MSG_NOSIGNAL);
                if (n <= 0) {
                    failed = true;
                    break;
                }
                tail = t + static_cast<size_t>(n);
            }
            ::shutdown(to, SHUT_WR);
        });
        while (!failed) {
            const size_t h = head.load();
            const size_t room = ringBytes - (h - tail.load());
            if (room == 0) {
                continue;
            }
            const size_t at = h % ringBytes;
            ssize_t n = ::recv(from, ring + at, std::min({room, ringBytes - at, readBytes}), 0);
            if (n <= 0) {
                break;
            }
            head = h + static_cast<size_t>(n);
        }
        // `head` is stored before `ended`, so the writer sends every byte read.
        ended = true;
        writer.join();
    }

    const int _originPort;
    std::thread _thread;
};

// Holds every connection open and echoes what it reads, until the peer closes.
class EchoOrigin final : public Acceptor {
public:
    EchoOrigin() {
        _thread = std::thread([this] { run(); });
    }
    ~EchoOrigin() {
        _stop = true;
        _thread.join();
    }

private:
    void run() {
        // Non-blocking, so that one readiness takes the whole backlog without blocking on an empty one.
        ::fcntl(_listen.get(), F_SETFL, ::fcntl(_listen.get(), F_GETFL) | O_NONBLOCK);
        Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event listenEvent{};
        listenEvent.events = EPOLLIN;
        listenEvent.data.fd = _listen.get();
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, _listen.get(), &listenEvent);
        std::map<int, Fd> open;
        epoll_event events[256];
        char buffer[4096];
        while (!_stop) {
            int n = ::epoll_wait(epoll.get(), events, 256, 100);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == _listen.get()) {
                    int client;
                    while ((client = ::accept4(_listen.get(), nullptr, nullptr,
                                               SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                        epoll_event event{};
                        event.events = EPOLLIN;
                        event.data.fd = client;
                        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, client, &event);
                        open.emplace(client, Fd(client));
                    }
                    continue;
                }
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    // Small echoes only: a full send buffer just drops the rest.
                    (void)::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    open.erase(fd); // closing removes it from the epoll set
                }
            }
        }
    }

    std::thread _thread;
};

// One engine process and its control connection; replies are matched by id,
// pushes are read and dropped so the engine never waits on this side.
class Engine final {
public:
    Engine(const std::string& name, const std::vector<int>& originPorts)
        : _home(std::filesystem::temp_directory_path() /
                ("bench-engine-" + std::to_string(::getpid()) + "-" + name)) {
        int port = 0;
        _listen = net::listenLoopback(port, 4);
        if (!_listen.valid()) {
            _error = "control listen failed";
            return;
        }
        std::string portText = std::to_string(port);
        char* argv[] = {const_cast<char*>(BRAMBLET_CORE_PATH), portText.data(), nullptr};
        // The engine refuses its clients this machine's loopback; the origins' ports are opened for it.
        const std::string key = "NUVORA_ENGINE_FAULT_LOOPBACK_PORTS=";
        std::string opened = key;
        for (int origin : originPorts) {
            opened += std::to_string(origin) + ",";
        }
        std::vector<char*> env;
        for (char** entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, key.c_str(), key.size()) != 0) {
                env.push_back(*entry);
            }
        }
        env.push_back(opened.data());
        env.push_back(nullptr);
        if (::posix_spawn(&_pid, BRAMBLET_CORE_PATH, nullptr, nullptr, argv, env.data()) != 0) {
            _pid = 0;
            _error = std::string("spawn ") + BRAMBLET_CORE_PATH + ": " + std::strerror(errno);
            return;
        }
        pollfd p{_listen.get(), POLLIN, 0};
        if (::poll(&p, 1, ioTimeoutMs) <= 0) {
            _error = "the engine did not connect to its control port";
            return;
        }
        _fd = Fd(::accept4(_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        _reader = std::thread([this] { read(); });
    }

    ~Engine() {
        if (_fd.valid()) {
            ::shutdown(_fd.get(), SHUT_RDWR);
        }
        if (_reader.joinable()) {
            _reader.join();
        }
        if (_pid > 0) {
            // It exits when its control connection closes; a stuck one is stopped.
            int status = 0;
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                gone = ::waitpid(_pid, &status, WNOHANG) == _pid;
                if (!gone) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!gone) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(_home, ignored);
    }

    const std::string& error() const { return _error; }

    // The reply's data, or nothing (with error() set) when none came in time.
    std::optional<Json> call(const std::string& method, const Json& data = nullptr, int timeoutMs = 10000) {
        if (!_fd.valid()) {
            return std::nullopt;
        }
        std::string id = "bench-" + std::to_string(++_counter);
        {
            std::lock_guard lock(_mutex);
            _pendingId = id;
            _reply.reset();
        }
        if (!net::writeAll(_fd.get(),
                           dumpJson(Json{{"method", method}, {"data", data}, {"id", id}}) + "\n")) {
            _error = method + ": the control connection is closed";
            return std::nullopt;
        }
        std::unique_lock lock(_mutex);
        if (!_replied.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return _reply.has_value() || _closed; }) ||
            !_reply) {
            _error = method + ": no reply within " + std::to_string(timeoutMs) + " ms";
            return std::nullopt;
        }
        return (*_reply)["data"];
    }

    // Starts the mixed port on a free loopback port with the given profile.
    bool start(Json profile) {
        if (!_error.empty()) {
            return false;
        }
        auto init = call("initClash", dumpJson(Json{{"home-dir", _home.string()}, {"version", 6}}));
        if (!init) {
            return false;
        }
        { Fd probe = net::listenLoopback(_mixedPort); }
        profile["mixed-port"] = _mixedPort;
        profile["log-level"] = "error";
        Json setup = {{"config", profile}, {"selected-map", Json::object()}, {"test-url", ""}};
        auto configured = call("setupConfig", dumpJson(setup), 30000);
        if (!configured || *configured != "") {
            if (configured) {
                _error = "setupConfig: " + dumpJson(*configured);
            }
            return false;
        }
        auto listening = call("startListener");
        if (!listening || *listening != true) {
            if (listening) {
                _error = "startListener: " + dumpJson(*listening);
            }
            return false;
        }
        return true;
    }

    int mixedPort() const { return _mixedPort; }

    std::optional<long> residentBytes() {
        auto memory = call("getMemory");
        if (!memory || !memory->is_string()) {
            return std::nullopt;
        }
        try {
            return std::stol(memory->get<std::string>());
        } catch (const std::exception&) {
            _error = "getMemory: " + dumpJson(*memory);
            return std::nullopt;
        }
    }

private:
    void read() {
        std::string buffer;
        char chunk[65536];
        ssize_t n;
        while ((n = ::recv(_fd.get(), chunk, sizeof chunk, 0)) > 0 || (n < 0 && errno == EINTR)) {
            if (n < 0) {
                continue;
            }
            buffer.append(chunk, static_cast<size_t>(n));
            size_t start = 0;
            size_t end;
            while ((end = buffer.find('\n', start)) != std::string::npos) {
                std::string_view line(buffer.data() + start, end - start);
                start = end + 1;
                std::lock_guard lock(_mutex);
                // Only the awaited reply is decoded; a push never carries its quoted id.
                if (_pendingId.empty() || line.find("\"" + _pendingId + "\"") == std::string_view::npos) {
                    continue;
                }
                auto parsed = readJson(line);
                if (parsed && parsed->is_object() && parsed->value("id", Json()) == _pendingId) {
                    _reply = std::move(*parsed);
                    _pendingId.clear();
                    _replied.notify_all();
                }
            }
            buffer.erase(0, start);
        }
        std::lock_guard lock(_mutex);
        _closed = true;
        _replied.notify_all();
    }

    std::filesystem::path _home;
    Fd _listen;
    Fd _fd;
    pid_t _pid = 0;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _replied;
    std::string _pendingId;
    std::optional<Json> _reply;
    bool _closed = false;
    std::string _error;
    int _counter = 0;
    int _mixedPort = 0;
};

// A figure over the pairs that succeeded, and why the others failed.
struct Figure {
    std::vector<double> values;
    std::vector<double> baseline;
    std::vector<double> measured;
    std::vector<double> extra;
    std::vector<double> extra2;
    int failed = 0;
    std::string firstError;

    bool more(int pairs) const {
        return failed < failureLimit && static_cast<int>(values.size()) + failed < pairs;
    }
    void fail(const std::string& error) {
        if (failed++ == 0) {
            firstError = error;
        }
    }
    void add(double value, double base, double with) {
        values.push_back(value);
        baseline.push_back(base);
        measured.push_back(with);
    }
};

int totalFailed = 0;

// Prints "name: min / median / max unit (goal ...) [met]" (no goal without
// `goalText`) and the failures.
void report(const char* name, const Figure& figure, int pairs, const char* format, const char* unit,
            const char* goalText, bool lowerIsBetter, double goal, const std::string& context) {
    std::printf("%s: ", name);
    if (figure.values.empty()) {
        std::printf("FAILED, no pair completed");
    } else {
        auto [lo, hi] = std::minmax_element(figure.values.begin(), figure.values.end());
        double mid = median(figure.values);
        std::printf(format, *lo);
        std::printf(" / ");
        std::printf(format, mid);
        std::printf(" / ");
        std::printf(format, *hi);
        bool met = lowerIsBetter ? mid <= goal : mid >= goal;
        if (goalText) {
            std::printf("%s (goal %s) [%s]; %s", unit, goalText, met ? "met" : "NOT met", context.c_str());
        } else {
            std::printf("%s; %s", unit, context.c_str());
        }
    }
    std::printf("\n");
    if (figure.failed > 0) {
        bool stopped = static_cast<int>(figure.values.size()) + figure.failed < pairs;
        std::printf("  %d of %d pairs failed%s; first: %s\n", figure.failed, pairs,
                    stopped ? " (stopped there)" : "", figure.firstError.c_str());
        totalFailed += figure.failed;
    }
    std::fflush(stdout);
}

// One bulk transfer: bytes per second, or nothing with `error` set.
std::optional<double> bulkRun(int port, const Engine* through, int originPort, std::string& error) {
    auto start = Clock::now();
    Fd fd = dial(port, error);
    if (!fd.valid()) {
        return std::nullopt;
    }
    size_t total = 0;
    if (through) {
        std::string rest;
        if (!connectThrough(fd.get(), "127.0.0.1", originPort, rest, error)) {
            return std::nullopt;
        }
        total = rest.size();
    }
    bool ended = drain(fd.get(), total);
    double seconds = microsSince(start) / 1e6;
    if (!ended || total != bulkBytes) {
        error = std::string(through ? "proxied" : "direct") + " transfer " +
                (ended ? "ended short" : "stalled") + " at " + std::to_string(total) + " of " +
                std::to_string(bulkBytes) + " bytes";
        return std::nullopt;
    }
    return static_cast<double>(total) / seconds;
}

// Through the proxy on `port`: the engine `through`, or a plain relay when it is null.
Figure measureBulk(int port, const Engine* through, const BulkOrigin& origin, int pairs) {
    Figure figure;
    for (int pair = 0; figure.more(pairs); ++pair) {
        std::string error;
        std::optional<double> direct;
        std::optional<double> proxied;
        // Alternate which side goes first, so a drift in the machine's load falls on both.
        for (int side = 0; side < 2; ++side) {
            bool proxiedTurn = (side + pair) % 2 == 1;
            if (proxiedTurn) {
                proxied = bulkRun(port, through, origin.port(), error);
            } else {
                direct = bulkRun(origin.port(), nullptr, 0, error);
            }
            if (!(proxiedTurn ? proxied : direct)) {
                break;
            }
        }
        if (direct && proxied) {
            figure.add(*proxied / *direct, *direct, *proxied);
        } else {
            figure.fail(error);
        }
    }
    return figure;
}

// Microseconds from the dial to the close; through the engine this includes
// the CONNECT and its whole reply.
std::optional<double> setupRun(int port, const std::string& host, int originPort, bool proxied,
                               std::string& error) {
    auto start = Clock::now();
    Fd fd = dial(port, error);
    if (!fd.valid()) {
        return std::nullopt;
    }
    if (proxied) {
        std::string rest;
        if (!connectThrough(fd.get(), host, originPort, rest, error)) {
            return std::nullopt;
        }
    }
    fd.reset();
    return microsSince(start);
}

struct Side {
    int port;
    std::string host;
    bool proxied;
};

// `perSide` connections on each side, taken in turn; the medians of both sides.
std::optional<std::pair<double, double>> setupPair(const Side& a, const Side& b, int originPort, int perSide,
                                                   bool bFirst, std::string& error) {
    std::vector<double> timesA;
    std::vector<double> timesB;
    for (int i = 0; i < perSide; ++i) {
        for (int side = 0; side < 2; ++side) {
            bool takeB = (side == 0) == bFirst;
            const Side& s = takeB ? b : a;
            auto micros = setupRun(s.port, s.host, originPort, s.proxied, error);
            if (!micros) {
                return std::nullopt;
            }
            (takeB ? timesB : timesA).push_back(*micros);
        }
    }
    return std::make_pair(median(timesA), median(timesB));
}

Figure measureSetup(Engine& engine, const EchoOrigin& origin, int pairs) {
    Side direct{origin.port(), "", false};
    Side proxied{engine.mixedPort(), "127.0.0.1", true};
    std::string error;
    setupPair(direct, proxied, origin.port(), 20, false, error); // warm-up
    Figure figure;
    for (int pair = 0; figure.more(pairs); ++pair) {
        auto medians = setupPair(direct, proxied, origin.port(), setupPerSide, pair % 2 == 1, error);
        if (medians) {
            figure.add(medians->second - medians->first, medians->first, medians->second);
        } else {
            figure.fail(error);
        }
    }
    return figure;
}

Figure measureRules(Engine& rules, Engine& matchOnly, const EchoOrigin& origin, int pairs) {
    Side baseline{matchOnly.mixedPort(), ruleTargetHost, true};
    Side withRules{rules.mixedPort(), ruleTargetHost, true};
    std::string error;
    setupPair(baseline, withRules, origin.port(), 20, false, error); // warm-up
    Figure figure;
    for (int pair = 0; figure.more(pairs); ++pair) {
        auto medians = setupPair(baseline, withRules, origin.port(), setupPerSide, pair % 2 == 1, error);
        if (medians) {
            figure.add(medians->second / medians->first, medians->first, medians->second);
        } else {
            figure.fail(error);
        }
    }
    return figure;
}

// Opens one tunnel and passes a few bytes both ways, so both directions are live.
bool openTunnel(const Engine& engine, int originPort, std::vector<Fd>& held, std::string& error) {
    Fd fd = dial(engine.mixedPort(), error);
    if (!fd.valid()) {
        return false;
    }
    std::string rest;
    if (!connectThrough(fd.get(), "127.0.0.1", originPort, rest, error)) {
        return false;
    }
    const std::string ping = "ping";
    if (!net::writeAll(fd.get(), ping)) {
        error = "tunnel write failed";
        return false;
    }
    std::string echoed = rest;
    while (echoed.size() < ping.size()) {
        char buffer[16];
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            error = "no echo through the tunnel within " + std::to_string(ioTimeoutMs) + " ms";
            return false;
        }
        echoed.append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    if (echoed != ping) {
        error = "the tunnel echoed " + std::to_string(echoed.size()) + " bytes that differ";
        return false;
    }
    held.push_back(std::move(fd));
    return true;
}

// DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD and IP-CIDR rules in the mix of a
// typical subscription profile; none matches the benchmark's target.
Json ruleProfile(int count) {
    Json rules = Json::array();
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        std::string octets = std::to_string(10 + i / 65536 % 200) + "." + std::to_string(i / 256 % 256) +
                             "." + std::to_string(i % 256);
        switch (i % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
            rules.push_back("DOMAIN-SUFFIX,site" + n + ".example.com,DIRECT");
            break;
        case 4:
        case 5:
            rules.push_back("DOMAIN,host" + n + ".example.net,DIRECT");
            break;
        case 6:
            rules.push_back("DOMAIN-KEYWORD,keyword" + n + ",DIRECT");
            break;
        case 7:
            rules.push_back("IP-CIDR," + octets + ".0/24,DIRECT");
            break;
        default:
            rules.push_back("IP-CIDR," + octets + ".0/24,DIRECT,no-resolve");
            break;
        }
    }
    rules.push_back("MATCH,DIRECT");
    return rules;
}

Json profileWith(Json rules) {
    return Json{{"rule", std::move(rules)}, {"hosts", {{ruleTargetHost, "127.0.0.1"}}}};
}

// Opens `count` tunnels into `held`; false with `error` at the first that fails.
bool openTunnels(const Engine& engine, int originPort, int count, std::vector<Fd>& held, std::string& error) {
    for (int i = 0; i < count; ++i) {
        if (!openTunnel(engine, originPort, held, error)) {
            error = "tunnel " + std::to_string(i + 1) + " of " + std::to_string(count) + ": " + error;
            return false;
        }
    }
    return true;
}

// Each pair starts a fresh engine, so that what an earlier round kept cannot
// hide in the idle baseline: idle RSS (after a few tunnels and forceGc), then
// RSS with all tunnels open; `extra2` gets RSS after they closed, `extra` that after forceGc too.
Figure measureHeld(const EchoOrigin& origin, int pairs) {
    Figure figure;
    for (int pair = 0; figure.more(pairs); ++pair) {
        Engine engine("held-" + std::to_string(pair), {origin.port()});
        if (!engine.start(profileWith(Json::array({"MATCH,DIRECT"})))) {
            figure.fail("engine set-up: " + engine.error());
            continue;
        }
        std::vector<Fd> held;
        held.reserve(heldTunnels);
        std::string error;
        bool warm = openTunnels(engine, origin.port(), 10, held, error);
        held.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        engine.call("forceGc");
        // -1: not measured (plain values: GCC 12 misreads optionals here as maybe uninitialized).
        long idle = warm ? engine.residentBytes().value_or(-1) : -1;
        bool allOpen = idle >= 0 && openTunnels(engine, origin.port(), heldTunnels, held, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long holding = allOpen ? engine.residentBytes().value_or(-1) : -1;
        held.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long closed = holding >= 0 ? engine.residentBytes().value_or(-1) : -1;
        engine.call("forceGc");
        long released = closed >= 0 ? engine.residentBytes().value_or(-1) : -1;
        if (released >= 0) {
            double perTunnel = static_cast<double>(holding - idle) / heldTunnels / 1024;
            figure.add(perTunnel, static_cast<double>(idle), static_cast<double>(holding));
            figure.extra.push_back(static_cast<double>(released));
            figure.extra2.push_back(static_cast<double>(closed));
        } else {
            figure.fail(error.empty() ? engine.error() : error);
        }
    }
    return figure;
}

std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

std::string format(const char* pattern, double a, double b) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    int pairs = 15;
    std::string only; // one figure: bulk, setup, held or rules
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pairs" && i + 1 < argc) {
            pairs = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--pairs N] [--only bulk|setup|held|rules]   (N from 1 to 1000, default 15)\n",
                argv[0]);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    if (!only.empty() && only != "bulk" && only != "setup" && only != "held" && only != "rules") {
        std::fprintf(stderr, "--only takes bulk, setup, held or rules\n");
        return 2;
    }
    auto wanted = [&only](const char* figure) { return only.empty() || only == figure; };
    if (pairs < 1 || pairs > 1000) {
        std::fprintf(stderr, "--pairs must be from 1 to 1000\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    BulkOrigin bulk;
    EchoOrigin echo;
    if (!bulk.valid() || !echo.valid()) {
        return 1;
    }
    auto started = Clock::now();
    int exitCode = 0;
    try {
        // Both engines start under this process's descriptor limits, as a client would start them.
        Engine plain("match", {bulk.port(), echo.port()});
        Engine rules("rules", {echo.port()});
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max; // this side holds both ends of every tunnel
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        Json matchOnly = Json::array({"MATCH,DIRECT"});
        if (!plain.start(profileWith(matchOnly)) || !rules.start(profileWith(ruleProfile(ruleCount)))) {
            std::printf("engine set-up failed: %s%s\n", plain.error().c_str(), rules.error().c_str());
            return 1;
        }
        std::printf("engine benchmark: %d pairs, baseline and engine taken in turn; "
                    "min / median / max over the pairs\n",
                    pairs);
        std::fflush(stdout);

        Figure figure;
        if (wanted("bulk")) {
            figure = measureBulk(plain.mixedPort(), &plain, bulk, pairs);
            report("bulk / direct", figure, pairs, "%.2f", "", ">= 0.90", false, 0.9,
                   figure.values.empty()
                       ? ""
                       : format("median direct %.0f MB/s, proxied %.0f MB/s", median(figure.baseline) / 1e6,
                                median(figure.measured) / 1e6) +
                             ", 1 GiB each way");
            BareRelay bare(bulk.port());
            figure = measureBulk(bare.port(), nullptr, bulk, pairs);
            report("bare relay / direct (no engine: what relaying costs here)", figure, pairs, "%.2f", "",
                   nullptr, false, 0,
                   figure.values.empty()
                       ? ""
                       : format("median direct %.0f MB/s, relayed %.0f MB/s", median(figure.baseline) / 1e6,
                                median(figure.measured) / 1e6));
        }

        if (wanted("setup")) {
            figure = measureSetup(plain, echo, pairs);
            report("connection set-up added over direct", figure, pairs, "%+.0f", " us", "<= 150 us", true,
                   150,
                   figure.values.empty() ? ""
                                         : format("median direct %.0f us, through CONNECT %.0f us",
                                                  median(figure.baseline), median(figure.measured)) +
                                               ", dial to close, " + std::to_string(setupPerSide) +
                                               " connections per side per pair");
        }

        if (wanted("held")) {
            figure = measureHeld(echo, pairs);
            report("RSS per held tunnel", figure, pairs, "%.1f", " KB", "<= 16 KB", true, 16,
                   figure.values.empty()
                       ? ""
                       : "median " + megabytes(median(figure.measured)) + " with " +
                             std::to_string(heldTunnels) + " tunnels open against " +
                             megabytes(median(figure.baseline)) + " idle (a fresh engine per pair), " +
                             megabytes(median(figure.extra2)) + " after they closed, " +
                             megabytes(median(figure.extra)) + " after forceGc too");
        }

        if (wanted("rules")) {
            figure = measureRules(rules, plain, echo, pairs);
            report("5,000 rules / MATCH only, per connection", figure, pairs, "%.2f", "x", "<= 1.05x", true,
                   1.05,
                   figure.values.empty() ? ""
                                         : format("median per connection %.0f us against %.0f us",
                                                  median(figure.measured), median(figure.baseline)) +
                                               ", CONNECT to a name from the profile's hosts");
        }

        if (totalFailed > 0) {
            std::printf("FAILED: %d runs did not complete\n", totalFailed);
            exitCode = 1;
        }
    } catch (const std::exception& error) {
        // Every thread belongs to an object on the way out, so unwinding joins them all.
        std::printf("FAILED: %s\n", error.what());
        exitCode = 1;
    }
    std::printf("took %.1f s\n", microsSince(started) / 1e6);
    return exitCode;
}
