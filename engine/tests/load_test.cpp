// The mixed port under load and abuse: a control client that stops reading,
// thousands of held tunnels under a low descriptor limit, clients at the hard
// limit, and a handshake that trickles in. The engine runs as a real process
// with the limits set for it here.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; LimitedEngine copies it to build the child's
// environment.
extern char** environ;

namespace nuvora::engine::test {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback origin that echoes every byte, on one epoll thread however many clients it holds.
class EchoOrigin final {
public:
    // The thread starts last, because loop uses the listener, the epoll set and the stop event
    // without further synchronisation.
    EchoOrigin() {
        _listen = net::listenLoopback(_port, 4096);
        _epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        _stop.reset(::eventfd(0, EFD_CLOEXEC));
        add(_listen.get());
        add(_stop.get());
        _thread = std::thread([this] { loop(); });
    }
    // loop waits without a timeout, so the eventfd is what wakes it. The join has to come before
    // the clients are closed, as the thread works on the same list until it returns.
    ~EchoOrigin() {
        // An eventfd takes an 8-byte value, and it must not be zero: adding zero would leave the
        // counter unreadable and the thread asleep.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(_stop.get(), &one, sizeof one);
        _thread.join();
        for (int fd : _clients) {
            ::close(fd);
        }
    }
    int port() const { return _port; }

private:
    // Without EPOLLET the events are level-triggered, so whatever loop leaves behind is reported
    // again. That is why one accept or one recv per event is enough.
    void add(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, fd, &event);
    }
    void loop() {
        epoll_event events[256];
        char buffer[4096];
        for (;;) {
            int n = ::epoll_wait(_epoll.get(), events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == _stop.get()) {
                    return;
                }
                if (fd == _listen.get()) {
                    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) {
                        _clients.push_back(client);
                        add(client);
                    }
                    continue;
                }
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                // Zero means that the peer closed and a negative result is an error; both end the
                // client. The number must leave `_clients` along with the close, because a later
                // accept can reuse it and the destructor closes whatever is still listed.
                if (got <= 0) {
                    ::epoll_ctl(_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
                    std::erase(_clients, fd);
                    ::close(fd);
                } else {
                    // Accepted sockets are blocking and one thread serves them all, so a client
                    // that did not read its echo could hold up the others. The tests here send one
                    // byte and read it back.
                    net::writeAll(fd, buffer, static_cast<size_t>(got));
                }
            }
        }
    }

    Fd _listen;
    Fd _epoll;
    Fd _stop;
    int _port = 0;
    // Raw descriptors owned by this class; only the loop thread touches the list until the
    // destructor has joined it.
    std::vector<int> _clients;
    std::thread _thread;
};

// The engine started with its own descriptor limits, and a control client that
// reads only when asked to: it can stop reading altogether.
class LimitedEngine final {
public:
    // The engine is the one that connects: the constructor listens on a loopback port, passes its
    // number as the first argument, and accepts the control connection. Check connected() before
    // using the object.
    LimitedEngine(const std::vector<int>& originPorts, rlim_t soft, rlim_t hard) {
        int controlPort = 0;
        _listen = net::listenLoopback(controlPort);
        _mixedPort = freePort();
        // Environment and arguments are prepared before the fork. Another thread may hold the
        // allocator's lock at that moment, so the child must not allocate and makes only system
        // calls.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            env.emplace_back(*e);
        }
        env.push_back(loopbackPorts(originPorts).toStdString());
        // Filled once `env` is complete, because these pointers lead into its strings and growing
        // the vector could move them. execve needs the null pointer at the end.
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string portText = std::to_string(controlPort);
        std::string path = BRAMBLET_CORE_PATH;
        char* argv[] = {path.data(), portText.data(), nullptr};
        _pid = ::fork();
        if (_pid == 0) {
            // The limits are set in the child and survive execve, so the engine starts with them
            // while the test keeps its own. If execve fails the child exits, nobody connects, and
            // connected() is false once the poll gives up after five seconds.
            rlimit files{soft, hard};
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        pollfd p{_listen.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1) {
            _control.reset(::accept4(_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            net::setReceiveTimeout(_control.get(), 30000);
        }
    }
    ~LimitedEngine() {
        _control.reset();
        // A failed fork leaves -1, and kill with -1 would signal every process this user may
        // signal. The waitpid after the kill keeps a zombie from staying behind.
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    int mixedPort() const { return _mixedPort; }
    bool connected() const { return _control.valid(); }

    // Sends a request; with `wait`, reads (and skips pushes) until its reply.
    Json call(const std::string& method, const Json& data = nullptr, bool wait = true) {
        // Each request gets a fresh id, so the reply to an earlier call made without waiting does
        // not match and is skipped like a push.
        std::string id = std::to_string(++_counter);
        net::writeAll(_control.get(), dumpJson(Json{{"method", method}, {"data", data}, {"id", id}}) + "\n");
        if (!wait) {
            return nullptr;
        }
        for (;;) {
            size_t end;
            // Complete lines are taken off the front one at a time. A partial line waits in
            // `_buffer` for the next recv, and anything after the matching reply is kept for the
            // next call.
            while ((end = _buffer.find('\n')) != std::string::npos) {
                auto line = readJson(_buffer.substr(0, end));
                _buffer.erase(0, end + 1);
                // The object check has to come first, because value() throws on any other kind of
                // JSON. Lines that do not parse are passed over.
                if (line && line->is_object() && line->value("id", Json()) == id) {
                    return *line;
                }
            }
            char chunk[65536];
            ssize_t n = ::recv(_control.get(), chunk, sizeof chunk, 0);
            // A closed connection, an error and an expired receive timeout all end in a null
            // reply.
            if (n <= 0) {
                return nullptr;
            }
            _buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    bool start(QTemporaryDir& home) {
        Json config = {{"mixed-port", _mixedPort}, {"rule", {"MATCH,DIRECT"}}};
        // The && chain fixes the order: initialise, install the configuration, then listen, each
        // step only if the one before answered as expected. A null reply has a null "data", which
        // equals neither true nor an empty string, so it stops the chain too. The first two calls
        // take their data as JSON text, hence dumpJson.
        return call("initClash", dumpJson({{"home-dir", home.path().toStdString()}}))["data"] == true &&
               call("setupConfig", dumpJson({{"config", config}}))["data"] == "" &&
               call("startListener")["data"] == true;
    }

private:
    Fd _listen;
    Fd _control;
    pid_t _pid = -1;
    int _mixedPort = 0;
    int _counter = 0;
    std::string _buffer;
};

rlimit currentLimit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return files;
}

// A tunnel through the mixed port to the echo origin that carries one byte both ways.
bool echoes(int fd) {
    char c = 'x';
    return net::writeAll(fd, &c, 1) && net::readExact(fd, &c, 1) && c == 'x';
}

TEST(EngineLoad, ControlClientThatStopsReadingDelaysNoConnection) {
    EchoOrigin origin;
    rlimit limit = currentLimit();
    LimitedEngine engine({origin.port()}, limit.rlim_cur, limit.rlim_max);
    ASSERT_TRUE(engine.connected());
    QTemporaryDir home;
    ASSERT_TRUE(engine.start(home));
    // From here every connection makes a "log" and a "request" push that nobody reads.
    engine.call("startLog", nullptr, false);
    // Two pushes for each of 10,000 connections make 20,000 messages that pile up unread. Each of
    // the four workers opens 2,500 connections.
    constexpr int total = 10000;
    constexpr int workers = 4;
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        // Captures by reference, which holds because the threads are joined before any of these
        // variables goes out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < total / workers; ++i) {
                int code = -1;
                Fd fd =
                    socks5Open(engine.mixedPort(), "127.0.0.1", static_cast<uint16_t>(origin.port()), code);
                if (fd.valid() && code == 0 && echoes(fd.get())) {
                    // A worker gives up at its first failure, so a single stalled connection
                    // already leaves the count short of `total`.
                    served.fetch_add(1);
                } else {
                    return; // a stalled connection: each read waits at most 5 s
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(served.load(), total);
    // Reading again: the control connection still answers, after whatever pushes were kept.
    Json reply = engine.call("getMemory");
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["code"], 0);
}

TEST(EngineLoad, HoldsTunnelsBeyondItsStartingSoftLimit) {
    const rlim_t hard = currentLimit().rlim_max;
    // Each tunnel costs the engine two sockets, one to the client and one to the origin, so a
    // quarter of the hard limit uses about half of it. With a hard limit of 8192 that is 2048
    // tunnels and 4096 sockets, well over the soft limit of 1024.
    const size_t tunnels = std::min<size_t>(5000, hard == RLIM_INFINITY ? 5000 : hard / 4);
    std::printf("descriptor hard limit %llu, soft limit 1024 at start, %zu tunnels\n",
                static_cast<unsigned long long>(hard), tunnels);
    ASSERT_GE(hard, 1024u);
    // The test itself holds a client and an origin socket per tunnel.
    ASSERT_GE(currentLimit().rlim_cur, 2 * tunnels + 64);
    EchoOrigin origin;
    LimitedEngine engine({origin.port()}, 1024, hard);
    ASSERT_TRUE(engine.connected());
    QTemporaryDir home;
    ASSERT_TRUE(engine.start(home));
    // Keeps every tunnel open to the end, so that their descriptors are all in use at the same
    // time.
    std::vector<Fd> open;
    open.reserve(tunnels);
    for (size_t i = 0; i < tunnels; ++i) {
        int code = -1;
        Fd fd = socks5Open(engine.mixedPort(), "127.0.0.1", static_cast<uint16_t>(origin.port()), code);
        ASSERT_TRUE(fd.valid() && code == 0) << "tunnel " << i << " not opened";
        open.push_back(std::move(fd));
    }
    size_t working = 0;
    // Tested only after the last tunnel is open, so the early ones must have outlived the arrival
    // of all the others.
    for (const Fd& fd : open) {
        working += echoes(fd.get()) ? 1 : 0;
    }
    EXPECT_EQ(working, tunnels);
}

TEST(EngineLoad, AtTheHardLimitClientsAreRefusedPromptly) {
    EchoOrigin origin;
    // Soft and hard limits are equal, which leaves the engine no room to raise its own. At two
    // sockets a tunnel, 256 descriptors hold fewer than 128 tunnels, far below the 400 clients.
    LimitedEngine engine({origin.port()}, 256, 256);
    ASSERT_TRUE(engine.connected());
    QTemporaryDir home;
    ASSERT_TRUE(engine.start(home));
    // More clients than the engine has descriptors for; each is served or
    // closed, none waits out its 5 s receive timeout.
    constexpr int clients = 400;
    std::vector<Fd> held;
    int served = 0;
    int refused = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < clients; ++i) {
        Fd fd = connectLoopback(engine.mixedPort());
        ASSERT_TRUE(fd.valid());
        unsigned char reply[2] = {0, 0};
        const auto start = Clock::now();
        // The handshake is spelled out here so that a close at any step simply counts as a
        // refusal. The lengths are given explicitly because the bytes include zeros, which would
        // end a C string.
        bool greeted =
            net::writeAll(fd.get(), std::string("\x05\x01\x00", 3)) && net::readExact(fd.get(), reply, 2);
        if (greeted) {
            int code = -1;
            std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
            // The port goes high byte first: 8080 is 0x1f90 and is sent as 0x1f, then 0x90.
            request += static_cast<char>(origin.port() >> 8);
            request += static_cast<char>(origin.port() & 0xff);
            unsigned char answer[10];
            greeted = net::writeAll(fd.get(), request) && net::readExact(fd.get(), answer, 10);
            code = greeted ? answer[1] : -1;
            greeted = greeted && code == 0 && echoes(fd.get());
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // Four seconds is under the five-second receive timeout, so a client that was left to run
        // into that timeout fails here.
        ASSERT_LT(waited.count(), 4000) << "client " << i << " was left hanging";
        if (greeted) {
            ++served;
            // Served clients keep their descriptors, which is what pushes the engine to its limit;
            // a refused one is dropped at the end of its turn.
            held.push_back(std::move(fd));
        } else {
            ++refused;
        }
    }
    std::printf("%d clients served, %d refused in %lld ms\n", served, refused,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
    EXPECT_GT(served, 0);
    // Without a single refusal the limit would not have been reached, and the timing above would
    // prove nothing.
    EXPECT_GT(refused, 0);
    // Once the held tunnels end, clients are served again.
    held.clear();
    bool again = false;
    // The engine needs a moment to notice that the tunnels have ended, so this tries up to 50
    // times with 100 ms between attempts.
    for (int attempt = 0; attempt < 50 && !again; ++attempt) {
        int code = -1;
        Fd fd = socks5Open(engine.mixedPort(), "127.0.0.1", static_cast<uint16_t>(origin.port()), code);
        again = fd.valid() && code == 0 && echoes(fd.get());
        if (!again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(again);
}

TEST(EngineLoad, TricklingHandshakeIsClosedAtItsDeadline) {
    EchoOrigin origin;
    rlimit limit = currentLimit();
    LimitedEngine engine({origin.port()}, limit.rlim_cur, limit.rlim_max);
    ASSERT_TRUE(engine.connected());
    QTemporaryDir home;
    ASSERT_TRUE(engine.start(home));
    // With a five-digit port this is 98 bytes, so at one byte a second it would take over a minute
    // and a half, far longer than the deadline allows.
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                                " HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(40, 'a') + "\r\n\r\n";
    Fd fd = connectLoopback(engine.mixedPort());
    ASSERT_TRUE(fd.valid());
    const auto start = Clock::now();
    bool closed = false;
    // One byte a second: every read is quick, the handshake as a whole is not.
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        if (!net::writeAll(fd.get(), &request[i], 1)) {
            closed = true;
            break;
        }
        pollfd p{fd.get(), POLLIN, 0};
        // The poll both sets the one-second pace and watches for the close. A readable socket
        // counts as closed only if recv returns zero or an error; a byte of data would let the
        // loop go on.
        if (::poll(&p, 1, 1000) == 1) {
            char c;
            closed = ::recv(fd.get(), &c, 1, 0) <= 0;
        }
    }
    // The cast drops fractions, so anything under 14 seconds still passes the upper bound of 13.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    ASSERT_TRUE(closed) << "the handshake was still open after " << elapsed << " s";
    EXPECT_GE(elapsed, 5) << "closed long before its deadline";
    EXPECT_LE(elapsed, 13);
}

} // namespace
} // namespace nuvora::engine::test
