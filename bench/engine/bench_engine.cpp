// Measures the engine's mixed port against direct loopback transfers in one run:
// bulk throughput ratio, added CONNECT set-up time (median) and resident memory
// before and after 10,000 short connections.
#include "core/json.h"
#include "core/net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace nuvora::engine;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

Fd listenLoopback(int& port) {
    Fd fd = net::listenLoopback(port, 4096);
    if (!fd.valid()) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// Sends `bytes` to every client (0: a short greeting), then closes.
void serveLoop(int listenFd, size_t bytes, std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::thread([fd, bytes] {
            if (bytes == 0) {
                net::writeAll(fd, "hi", 2);
            } else {
                std::vector<char> chunk(1 << 20, 'x');
                size_t left = bytes;
                while (left > 0) {
                    size_t n = std::min(left, chunk.size());
                    if (!net::writeAll(fd, chunk.data(), n)) {
                        break;
                    }
                    left -= n;
                }
            }
            ::shutdown(fd, SHUT_WR);
            char sink[256];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        }).detach();
    }
}

Fd dialLoopback(int port) {
    std::string error;
    Fd fd = net::dialAddresses({"127.0.0.1"}, static_cast<uint16_t>(port), 3000, error);
    if (!fd.valid()) {
        std::fprintf(stderr, "connect %d: %s\n", port, error.c_str());
        std::exit(1);
    }
    return fd;
}

bool connectThrough(int fd, int target) {
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string head;
    std::string rest;
    return net::writeAll(fd, request) && net::readHttpHead(fd, head, rest) &&
           head.find(" 200 ") != std::string::npos;
}

size_t drain(int fd) {
    std::vector<char> buffer(1 << 20);
    size_t total = 0;
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
        total += static_cast<size_t>(n);
    }
    return total;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The control side: starts BrambletCore and keeps reading its lines. The engine
// refuses its clients this machine's loopback, so the origins' ports are opened for it.
class Control {
public:
    explicit Control(const std::vector<int>& originPorts) {
        int port = 0;
        _listen = listenLoopback(port);
        std::string portText = std::to_string(port);
        char* argv[] = {const_cast<char*>(BRAMBLET_CORE_PATH), portText.data(), nullptr};
        std::string opened = "NUVORA_ENGINE_FAULT_LOOPBACK_PORTS=";
        for (int origin : originPorts) {
            opened += std::to_string(origin) + ",";
        }
        std::vector<char*> env;
        for (char** entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, "NUVORA_ENGINE_FAULT_LOOPBACK_PORTS=", 35) != 0) {
                env.push_back(*entry);
            }
        }
        env.push_back(opened.data());
        env.push_back(nullptr);
        if (::posix_spawn(&_pid, BRAMBLET_CORE_PATH, nullptr, nullptr, argv, env.data()) != 0) {
            std::perror("spawn");
            std::exit(1);
        }
        pollfd p{_listen.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            std::fprintf(stderr, "engine did not connect\n");
            std::exit(1);
        }
        _fd = Fd(::accept4(_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        _reader = std::thread([this] {
            std::string buffer;
            char chunk[65536];
            ssize_t n;
            while ((n = ::recv(_fd.get(), chunk, sizeof chunk, 0)) > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                size_t end;
                while ((end = buffer.find('\n')) != std::string::npos) {
                    Json line = Json::parse(buffer.substr(0, end));
                    buffer.erase(0, end + 1);
                    if (line["method"] != "message") {
                        std::lock_guard lock(_mutex);
                        _last = line;
                    }
                }
            }
        });
    }
    ~Control() {
        ::shutdown(_fd.get(), SHUT_RDWR);
        _reader.join();
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }

    Json call(const std::string& method, const Json& data = nullptr) {
        std::string id = method + std::to_string(++_counter);
        {
            std::lock_guard lock(_mutex);
            _last = nullptr;
        }
        net::writeAll(_fd.get(), dumpJson(Json{{"method", method}, {"data", data}, {"id", id}}) + "\n");
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(_mutex);
                if (_last.is_object() && _last["id"] == id) {
                    return _last["data"];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "no reply to %s\n", method.c_str());
        std::exit(1);
    }

private:
    Fd _listen;
    Fd _fd;
    pid_t _pid = 0;
    std::thread _reader;
    std::mutex _mutex;
    Json _last;
    int _counter = 0;
};

} // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const size_t bulkBytes = size_t(2) << 30;
    std::atomic<bool> stop{false};
    int bulkPort = 0;
    Fd bulk = listenLoopback(bulkPort);
    std::thread bulkServer(serveLoop, bulk.get(), bulkBytes, std::ref(stop));
    int smallPort = 0;
    Fd small = listenLoopback(smallPort);
    std::thread smallServer(serveLoop, small.get(), 0, std::ref(stop));

    auto home = std::filesystem::temp_directory_path() / ("bench-engine-" + std::to_string(::getpid()));
    Control control({bulkPort, smallPort});
    control.call("initClash", dumpJson(Json{{"home-dir", home.string()}, {"version", 6}}));
    int mixedPort = 0;
    { Fd probe = listenLoopback(mixedPort); }
    Json setup = {{"config", {{"mixed-port", mixedPort}, {"log-level", "error"}, {"rule", {"MATCH,DIRECT"}}}},
                  {"selected-map", Json::object()},
                  {"test-url", ""}};
    if (control.call("setupConfig", dumpJson(setup)) != "" || control.call("startListener") != true) {
        std::fprintf(stderr, "engine set-up failed\n");
        return 1;
    }

    // Bulk throughput, best of three each way.
    double direct = 0;
    double proxied = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        Fd d = dialLoopback(bulkPort);
        size_t got = drain(d.get());
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        direct = std::max(direct, got / seconds);
        start = Clock::now();
        Fd p = dialLoopback(mixedPort);
        if (!connectThrough(p.get(), bulkPort)) {
            std::fprintf(stderr, "CONNECT failed\n");
            return 1;
        }
        got = drain(p.get());
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (got != bulkBytes) {
            std::fprintf(stderr, "short transfer through the proxy: %zu bytes\n", got);
            return 1;
        }
        proxied = std::max(proxied, got / seconds);
    }
    std::printf("bulk transfer: direct %.0f MB/s, mixed port %.0f MB/s, ratio %.2f (goal >= 0.50)\n",
                direct / 1e6, proxied / 1e6, proxied / direct);

    // Set-up: connect and first byte, direct against CONNECT through the mixed port.
    std::vector<double> directSetup;
    std::vector<double> proxySetup;
    char byte;
    for (int i = 0; i < 1000; ++i) {
        auto start = Clock::now();
        Fd d = dialLoopback(smallPort);
        net::readExact(d.get(), &byte, 1);
        directSetup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        Fd p = dialLoopback(mixedPort);
        connectThrough(p.get(), smallPort);
        net::readExact(p.get(), &byte, 1);
        proxySetup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double added = median(proxySetup) - median(directSetup);
    std::printf(
        "connection set-up median: direct %.3f ms, through CONNECT %.3f ms, added %.3f ms (goal < 1 ms)\n",
        median(directSetup), median(proxySetup), added);

    // Memory across 10,000 short connections.
    control.call("forceGc");
    long before = std::stol(control.call("getMemory").get<std::string>());
    for (int i = 0; i < 10000; ++i) {
        Fd p = dialLoopback(mixedPort);
        connectThrough(p.get(), smallPort);
        drain(p.get());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    control.call("forceGc");
    long after = std::stol(control.call("getMemory").get<std::string>());
    std::printf("resident memory: %.1f MB before, %.1f MB after 10000 connections, ratio %.2f (goal: flat)\n",
                before / 1e6, after / 1e6, static_cast<double>(after) / before);

    stop = true;
    bulkServer.join();
    smallServer.join();
    std::filesystem::remove_all(home);
    return 0;
}
