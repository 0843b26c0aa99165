// The relay loops with real loopback sockets: bytes both ways, half-close,
// resets, byte counts, and many tunnels on a few threads; and the control
// writer's queue when the client lags.
#include "core/push_queue.h"
#include "core/relay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nuvora::engine::test {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a loopback TCP connection: `outer` blocking with 5 s timeouts
// (the watchdog of every read here), `inner` non-blocking for the relay.
struct Connection {
    Fd outer;
    Fd inner;
};

Connection connectPair() {
    int port = 0;
    Fd listen = net::listenLoopback(port);
    Connection c;
    std::string error;
    c.outer = net::dialAddresses({"127.0.0.1"}, static_cast<uint16_t>(port), 5000, error);
    c.inner = Fd(::accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    net::setReceiveTimeout(c.outer.get(), 5000);
    timeval tv{5, 0};
    ::setsockopt(c.outer.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return c;
}

struct Seen {
    std::atomic<uint64_t> up{0};
    std::atomic<uint64_t> down{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> closedAfterClosing{false};
    std::atomic<bool> destroyed{false};
};

class RecordingPeer final : public RelayPeer {
public:
    explicit RecordingPeer(std::shared_ptr<Seen> seen)
        : _seen(std::move(seen)) {}
    ~RecordingPeer() override {
        _seen->closedAfterClosing = _seen->closing.load();
        _seen->destroyed = true;
    }
    void moved(uint64_t up, uint64_t down) override {
        _seen->up += up;
        _seen->down += down;
    }
    void closing() override { _seen->closing = true; }

private:
    std::shared_ptr<Seen> _seen;
};

// A client and a remote joined by a relayed tunnel; the test holds the outer ends.
struct Tunnel {
    Fd client;
    Fd remote;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

Tunnel relayed() {
    Connection a = connectPair();
    Connection b = connectPair();
    Tunnel t;
    t.client = std::move(a.outer);
    t.remote = std::move(b.outer);
    EXPECT_TRUE(relayOnLoop(std::move(a.inner), std::move(b.inner), std::make_unique<RecordingPeer>(t.seen)));
    return t;
}

template <typename Condition>
bool waitFor(Condition condition, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string pattern(size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xff);
    }
    return text;
}

// Reads until end of stream; false on an error or the 5 s receive timeout.
bool readToEnd(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

size_t threadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

TEST(EngineRelay, CarriesBothWaysAtOnceThenHalfClosesAndCounts) {
    const size_t before = relayedTunnels();
    Tunnel t = relayed();
    const std::string up = pattern(8 << 20, 1);
    const std::string down = pattern(3 << 20, 7);
    // Both directions at full size together: a relay that serves one side at a time stalls here.
    std::thread upload([&] {
        net::writeAll(t.client.get(), up);
        ::shutdown(t.client.get(), SHUT_WR);
    });
    std::thread download([&] { net::writeAll(t.remote.get(), down); });
    std::string atRemote;
    std::string atClient;
    std::thread readRemote([&] { readToEnd(t.remote.get(), atRemote); });
    std::string partial(down.size(), '\0');
    const bool gotDown = net::readExact(t.client.get(), partial.data(), partial.size());
    upload.join();
    download.join();
    readRemote.join();
    EXPECT_TRUE(gotDown);
    EXPECT_TRUE(partial == down);
    ASSERT_EQ(atRemote.size(), up.size()); // the client's end of stream reached the remote
    EXPECT_TRUE(atRemote == up);
    // Half-closed: the remote still answers, then ends its side too.
    ASSERT_TRUE(net::writeAll(t.remote.get(), std::string("bye")));
    ::shutdown(t.remote.get(), SHUT_WR);
    ASSERT_TRUE(readToEnd(t.client.get(), atClient));
    EXPECT_EQ(atClient, "bye");
    ASSERT_TRUE(waitFor([&] { return t.seen->destroyed.load(); }));
    EXPECT_TRUE(t.seen->closedAfterClosing);
    EXPECT_EQ(t.seen->up.load(), up.size());
    EXPECT_EQ(t.seen->down.load(), down.size() + 3);
    EXPECT_TRUE(waitFor([&] { return relayedTunnels() == before; }));
}

TEST(EngineRelay, AResetOrAShutdownFromOutsideEndsBothSides) {
    {
        Tunnel t = relayed();
        linger hard{1, 0};
        ::setsockopt(t.remote.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        t.remote.reset(); // a reset, not an end of stream
        char c;
        EXPECT_LE(::recv(t.client.get(), &c, 1, 0), 0) << "the client side stayed open";
        EXPECT_TRUE(waitFor([&] { return t.seen->destroyed.load(); }));
    }
    {
        // closeConnections shuts down the sockets a loop owns, from another thread.
        Connection a = connectPair();
        Connection b = connectPair();
        const int owned[2] = {a.inner.get(), b.inner.get()};
        auto seen = std::make_shared<Seen>();
        ASSERT_TRUE(
            relayOnLoop(std::move(a.inner), std::move(b.inner), std::make_unique<RecordingPeer>(seen)));
        ASSERT_TRUE(net::writeAll(a.outer.get(), std::string("ping")));
        char got[4];
        ASSERT_TRUE(net::readExact(b.outer.get(), got, 4));
        ::shutdown(owned[0], SHUT_RDWR);
        ::shutdown(owned[1], SHUT_RDWR);
        char c;
        EXPECT_EQ(::recv(a.outer.get(), &c, 1, 0), 0);
        EXPECT_EQ(::recv(b.outer.get(), &c, 1, 0), 0);
        EXPECT_TRUE(waitFor([&] { return seen->destroyed.load(); }));
    }
}

// A stream that keeps flowing is written from a second loop while its own
// loop reads it: every byte arrives in order, half-close and counts as before.
TEST(EngineRelay, BusyDirectionsAreWrittenFromAnotherLoopAndEndAsBefore) {
    const size_t before = relayedTunnels();
    const size_t busyBefore = busyDirections();
    Tunnel t = relayed();
    const std::string up = pattern(48 << 20, 3);
    const std::string down = pattern(40 << 20, 9);
    std::atomic<size_t> mostBusy{0};
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        while (!stop) {
            mostBusy = std::max(mostBusy.load(), busyDirections());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread upload([&] {
        net::writeAll(t.client.get(), up);
        ::shutdown(t.client.get(), SHUT_WR);
    });
    std::thread download([&] {
        net::writeAll(t.remote.get(), down);
        ::shutdown(t.remote.get(), SHUT_WR);
    });
    std::string atRemote;
    std::string atClient;
    std::thread readRemote([&] { readToEnd(t.remote.get(), atRemote); });
    const bool clientEnded = readToEnd(t.client.get(), atClient);
    upload.join();
    download.join();
    readRemote.join();
    stop = true;
    watch.join();
    EXPECT_TRUE(clientEnded);
    ASSERT_EQ(atClient.size(), down.size());
    EXPECT_TRUE(atClient == down);
    ASSERT_EQ(atRemote.size(), up.size());
    EXPECT_TRUE(atRemote == up);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(mostBusy.load(), busyBefore) << "no direction was written from another loop";
    }
    ASSERT_TRUE(waitFor([&] { return t.seen->destroyed.load(); }));
    EXPECT_TRUE(t.seen->closedAfterClosing);
    EXPECT_EQ(t.seen->up.load(), up.size());
    EXPECT_EQ(t.seen->down.load(), down.size());
    EXPECT_TRUE(waitFor([&] { return relayedTunnels() == before && busyDirections() == busyBefore; }));
}

// A busy direction's ring gives its pages back once it has been idle, and the
// tunnel carries the next burst as well.
TEST(EngineRelay, AnIdleBusyDirectionGivesItsRingBack) {
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one relay loop: no direction is written from another";
    }
    const size_t busyBefore = busyDirections();
    Tunnel t = relayed();
    for (unsigned burst = 0; burst < 2; ++burst) {
        const std::string down = pattern(24 << 20, burst);
        std::thread download([&] { net::writeAll(t.remote.get(), down); });
        std::string got(down.size(), '\0');
        const bool read = net::readExact(t.client.get(), got.data(), got.size());
        download.join();
        ASSERT_TRUE(read);
        EXPECT_TRUE(got == down) << "burst " << burst;
        ASSERT_GT(busyDirections(), busyBefore);
        EXPECT_TRUE(waitFor([] { return residentRingBytes() == 0; })) << "burst " << burst;
    }
}

// A reset on either side while a busy download is written from another loop
// ends both sides, and the writer lets go of the socket before it closes.
TEST(EngineRelay, AResetDuringABusyDirectionEndsBothSides) {
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one relay loop: no direction is written from another";
    }
    for (const bool resetClient : {false, true}) {
        SCOPED_TRACE(resetClient ? "the client resets" : "the remote resets");
        const size_t before = relayedTunnels();
        const size_t busyBefore = busyDirections();
        Tunnel t = relayed();
        std::atomic<bool> stopWriting{false};
        std::thread download([&] {
            const std::string chunk = pattern(1 << 20, 5);
            while (!stopWriting && net::writeAll(t.remote.get(), chunk)) {
            }
        });
        std::atomic<bool> stopReading{false};
        std::atomic<uint64_t> received{0};
        std::thread reader([&] {
            char buffer[65536];
            while (!stopReading) {
                const ssize_t n = ::recv(t.client.get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                received += static_cast<uint64_t>(n);
            }
        });
        ASSERT_TRUE(waitFor([&] { return busyDirections() > busyBefore && received > (8u << 20); }));
        linger hard{1, 0};
        if (resetClient) {
            stopReading = true;
            reader.join();
            ::setsockopt(t.client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            t.client.reset(); // while the writer sends to it
            download.join();  // its writes fail once the tunnel has closed the remote
        } else {
            stopWriting = true;
            download.join();
            ::setsockopt(t.remote.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            t.remote.reset(); // while its bytes are still in the ring and the client's socket
            reader.join();    // the client's reads end once the tunnel has closed it
        }
        ASSERT_TRUE(waitFor([&] { return t.seen->destroyed.load(); }));
        EXPECT_TRUE(t.seen->closedAfterClosing);
        EXPECT_TRUE(waitFor([&] { return relayedTunnels() == before && busyDirections() == busyBefore; }));
    }
}

TEST(EngineRelay, ManyHeldTunnelsShareAFewLoopThreadsAndHoldNoPipes) {
    Tunnel first = relayed(); // the loops exist from here on
    const size_t threads = threadCount();
    const size_t before = relayedTunnels();
    constexpr int count = 300;
    std::vector<Tunnel> tunnels;
    tunnels.reserve(count);
    for (int i = 0; i < count; ++i) {
        tunnels.push_back(relayed());
    }
    int echoed = 0;
    for (Tunnel& t : tunnels) {
        char c = 'x';
        char back = 0;
        echoed += net::writeAll(t.client.get(), &c, 1) && net::readExact(t.remote.get(), &back, 1) &&
                          net::writeAll(t.remote.get(), &back, 1) && net::readExact(t.client.get(), &c, 1) &&
                          c == 'x'
                      ? 1
                      : 0;
    }
    EXPECT_EQ(echoed, count);
    EXPECT_EQ(threadCount(), threads) << "held tunnels made threads of their own";
    EXPECT_EQ(relayedTunnels(), before + count);
    EXPECT_LE(idleRelayPipes(), 16u); // every direction is idle: its pipe went back to the bounded pool
    tunnels.clear();
    EXPECT_TRUE(waitFor([&] { return relayedTunnels() == before; }));
}

PushQueue::Line delay(const std::string& name, int value) {
    return {name + "=" + std::to_string(value), false, PushQueue::Kind::keyed, name};
}
PushQueue::Line droppable(const std::string& text) {
    return {text, false, PushQueue::Kind::droppable, {}};
}
PushQueue::Line kept(const std::string& text) {
    return {text, false, PushQueue::Kind::kept, {}};
}

std::vector<std::string> drain(PushQueue& queue, uint64_t& dropped) {
    std::vector<std::string> texts;
    dropped = 0;
    while (queue.size() > 0) {
        uint64_t now = 0;
        texts.push_back(queue.take(now).text);
        dropped += now;
    }
    return texts;
}

TEST(EnginePushQueue, ADelayReplacesTheSameProxysWaitingOneInItsPlace) {
    PushQueue queue(2);
    queue.add(delay("a", 1));
    queue.add(droppable("request 1"));
    queue.add(delay("b", 1));
    queue.add(delay("a", 2));
    queue.add(delay("a", 3));
    // More delays than the bound on droppable pushes: delays are never dropped.
    for (int i = 0; i < 5; ++i) {
        queue.add(delay("p" + std::to_string(i), i));
    }
    uint64_t dropped = 0;
    EXPECT_EQ(drain(queue, dropped),
              (std::vector<std::string>{"a=3", "request 1", "b=1", "p0=0", "p1=1", "p2=2", "p3=3", "p4=4"}));
    EXPECT_EQ(dropped, 0u);
    // Once written, a delay is not replaced: the next one is a line of its own.
    queue.add(delay("a", 4));
    uint64_t none = 0;
    EXPECT_EQ(queue.take(none).text, "a=4");
    queue.add(delay("a", 5));
    EXPECT_EQ(drain(queue, dropped), std::vector<std::string>{"a=5"});
}

TEST(EnginePushQueue, RequestsAndLogsDropOldestPastTheBoundRepliesNever) {
    PushQueue queue(3);
    std::vector<bool> started;
    started.push_back(queue.add(kept("reply 0")));
    for (int i = 1; i <= 6; ++i) {
        started.push_back(queue.add(droppable("push " + std::to_string(i))));
    }
    started.push_back(queue.add(kept("reply 1")));
    // Said once, when dropping starts.
    EXPECT_EQ(started, (std::vector<bool>{false, false, false, false, true, false, false, false}));
    uint64_t dropped = 0;
    EXPECT_EQ(drain(queue, dropped),
              (std::vector<std::string>{"reply 0", "push 4", "push 5", "push 6", "reply 1"}));
    EXPECT_EQ(dropped, 3u); // told once the client caught up
    // A new lag is a new run: said and counted again.
    for (int i = 0; i < 4; ++i) {
        started.push_back(queue.add(droppable("again")));
    }
    EXPECT_TRUE(started.back());
    drain(queue, dropped);
    EXPECT_EQ(dropped, 1u);
}

} // namespace
} // namespace nuvora::engine::test
