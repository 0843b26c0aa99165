#include "core/relay.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace nuvora::engine {

namespace {

constexpr size_t chunkSize = 64 * 1024; // the copy path's buffer
// Large pipes let one wake-up move a whole socket buffer; pages are held only while bytes are in flight.
constexpr int pipeSize = 1024 * 1024;
constexpr size_t maxLoops = 4;
// Rounds one tunnel may take before the others on its loop get a turn.
constexpr int roundsPerTurn = 8;
// A drop to no tunnels after at least this many gives the freed heap back to the system.
constexpr size_t burstSize = 64;

std::atomic<size_t> tunnelCount{0};
std::atomic<size_t> tunnelPeak{0};

// Idle splice pipes, shared by all loops: a held tunnel costs no pipe while
// nothing is in flight, and a burst reuses one instead of making a new pair.
class PipePool final {
public:
    struct Pipe {
        int read = -1;
        int write = -1;
        size_t capacity = 0;
        bool valid() const { return read >= 0; }
    };

    static PipePool& instance() {
        static auto* pool = new PipePool; // loops may run while the process exits
        return *pool;
    }

    Pipe take() {
        {
            std::lock_guard lock(_mutex);
            if (!_idle.empty()) {
                Pipe pipe = _idle.back();
                _idle.pop_back();
                return pipe;
            }
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return {};
        }
        ::fcntl(fds[1], F_SETPIPE_SZ, pipeSize); // the default is kept on failure
        int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
        return {fds[0], fds[1], capacity > 0 ? static_cast<size_t>(capacity) : size_t{65536}};
    }

    // `empty`: nothing is left in it, so another direction may use it.
    void give(Pipe pipe, bool empty) {
        if (!pipe.valid()) {
            return;
        }
        if (empty) {
            std::lock_guard lock(_mutex);
            if (_idle.size() < maxIdle) {
                _idle.push_back(pipe);
                return;
            }
        }
        ::close(pipe.read);
        ::close(pipe.write);
    }

    size_t idle() {
        std::lock_guard lock(_mutex);
        return _idle.size();
    }

private:
    static constexpr size_t maxIdle = 16;
    std::mutex _mutex;
    std::vector<Pipe> _idle;
};

enum class Step { progress, blocked, closed, failed };

// One direction of a tunnel: bytes read from one socket wait in a pipe (or,
// where splice is refused, a buffer) until written to the other.
struct Direction {
    Direction() = default;
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;
    ~Direction() { PipePool::instance().give(pipe, inFlight == 0); }

    PipePool::Pipe pipe;
    size_t inFlight = 0; // bytes in the pipe or the buffer
    bool copying = false;
    std::unique_ptr<char[]> buffer;
    size_t start = 0;
    bool readClosed = false;
    bool done = false;

    bool pending() const { return inFlight > 0; }
    // A pipe takes more while it has room; the buffer only once it is empty.
    bool roomToRead() const {
        return !readClosed && (copying || !pipe.valid() ? inFlight == 0 : inFlight < pipe.capacity);
    }

    // Reads what `from` has; `moved` gets the count. `blocked` with bytes
    // still in the pipe may mean a full pipe rather than an empty socket.
    Step read(int from, uint64_t& moved) {
        if (!copying && !pipe.valid()) {
            pipe = PipePool::instance().take();
            copying = !pipe.valid();
        }
        ssize_t n;
        if (!copying) {
            n = ::splice(from, nullptr, pipe.write, nullptr, pipe.capacity - inFlight,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EINVAL && inFlight == 0) {
                release();
                copying = true; // splice is not offered for these descriptors
                return read(from, moved);
            }
        } else {
            if (!buffer) {
                buffer = std::make_unique_for_overwrite<char[]>(chunkSize);
            }
            n = ::recv(from, buffer.get(), chunkSize, 0);
            start = 0;
        }
        if (n > 0) {
            inFlight += static_cast<size_t>(n);
            moved += static_cast<uint64_t>(n);
            return Step::progress;
        }
        if (n == 0) {
            readClosed = true;
            release();
            return Step::closed;
        }
        if (errno == EAGAIN || errno == EINTR) {
            release();
            return Step::blocked;
        }
        return Step::failed;
    }

    Step write(int to) {
        ssize_t n =
            copying ? ::send(to, buffer.get() + start, inFlight, MSG_NOSIGNAL)
                    : ::splice(pipe.read, nullptr, to, nullptr, inFlight, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            inFlight -= static_cast<size_t>(n);
            start += static_cast<size_t>(n);
            if (readClosed) {
                release();
            }
            return Step::progress;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return Step::blocked;
        }
        return Step::failed;
    }

    // Gives back the pipe or buffer once nothing is in flight: an idle tunnel holds neither.
    void release() {
        if (inFlight != 0) {
            return;
        }
        PipePool::instance().give(pipe, true);
        pipe = {};
        buffer.reset();
        start = 0;
    }
};

// Both sockets of a relayed connection; side 0 is the client. Readiness is
// remembered per socket because the loop is edge-triggered: a flag is cleared
// only when a call says the socket would block.
struct Tunnel {
    Fd fds[2];
    bool readable[2] = {true, true};
    bool writable[2] = {true, true};
    Direction dirs[2]; // dirs[0] moves client -> remote (upload)
    std::unique_ptr<RelayPeer> peer;
    bool queued = false; // on the loop's list of tunnels with work left
    bool dead = false;
};

class Loop final {
public:
    Loop()
        : _epoll(::epoll_create1(EPOLL_CLOEXEC))
        , _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    bool valid() const { return _epoll.valid() && _wake.valid(); }

    void start() {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0; // the wake-up; no tunnel is at address 0
        ::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, _wake.get(), &event);
        std::thread([this] { run(); }).detach(); // lives as long as the process
    }

    void adopt(std::unique_ptr<Tunnel> tunnel) {
        {
            std::lock_guard lock(_mutex);
            _incoming.push_back(std::move(tunnel));
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(_wake.get(), &one, sizeof one);
    }

private:
    void run() {
        std::vector<epoll_event> events(256);
        for (;;) {
            int n = ::epoll_wait(_epoll.get(), events.data(), static_cast<int>(events.size()),
                                 _ready.empty() ? -1 : 0);
            if (n < 0 && errno != EINTR) {
                // Not expected for a valid epoll descriptor: keep serving, without spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const uint64_t data = events[i].data.u64;
                if (data == 0) {
                    takeIncoming();
                    continue;
                }
                auto* tunnel = reinterpret_cast<Tunnel*>(data & ~uint64_t{1});
                const int side = static_cast<int>(data & 1);
                const uint32_t what = events[i].events;
                if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    tunnel->readable[side] = true;
                }
                if (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
                    tunnel->writable[side] = true;
                }
                serve(*tunnel);
            }
            std::vector<Tunnel*> ready;
            ready.swap(_ready);
            for (Tunnel* tunnel : ready) {
                tunnel->queued = false;
                serve(*tunnel);
            }
            bury();
        }
    }

    void takeIncoming() {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(_wake.get(), &count, sizeof count);
        std::vector<std::unique_ptr<Tunnel>> incoming;
        {
            std::lock_guard lock(_mutex);
            incoming.swap(_incoming);
        }
        for (auto& owned : incoming) {
            Tunnel* tunnel = owned.release();
            _tunnels.insert(tunnel);
            bool added = true;
            for (int side = 0; side < 2; ++side) {
                epoll_event event{};
                event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                event.data.u64 = reinterpret_cast<uintptr_t>(tunnel) | static_cast<uint64_t>(side);
                added =
                    added && ::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, tunnel->fds[side].get(), &event) == 0;
            }
            if (added) {
                serve(*tunnel); // bytes that came before it was added
            } else {
                end(*tunnel);
            }
        }
    }

    // Moves what can be moved now without waiting.
    void serve(Tunnel& t) {
        if (t.dead) {
            return;
        }
        for (int round = 0; round < roundsPerTurn; ++round) {
            bool progress = false;
            for (int d = 0; d < 2; ++d) {
                Direction& dir = t.dirs[d];
                const int from = d;
                const int to = 1 - d;
                if (dir.done) {
                    continue;
                }
                if (dir.pending() && t.writable[to]) {
                    Step step = dir.write(t.fds[to].get());
                    if (step == Step::failed) {
                        end(t); // a reset on one side ends both directions
                        return;
                    }
                    progress = progress || step == Step::progress;
                    t.writable[to] = step != Step::blocked;
                }
                if (t.readable[from] && dir.roomToRead()) {
                    const bool wasEmpty = !dir.pending();
                    uint64_t moved = 0;
                    Step step = dir.read(t.fds[from].get(), moved);
                    if (step == Step::failed) {
                        end(t);
                        return;
                    }
                    if (moved > 0) {
                        t.peer->moved(d == 0 ? moved : 0, d == 0 ? 0 : moved);
                    }
                    progress = progress || step == Step::progress || step == Step::closed;
                    if (step == Step::blocked && wasEmpty) {
                        t.readable[from] =
                            false; // the socket is empty; with bytes in the pipe, it may be the pipe
                    }
                }
                if (dir.readClosed && !dir.pending()) {
                    ::shutdown(t.fds[to].get(), SHUT_WR);
                    dir.done = true;
                }
            }
            if (t.dirs[0].done && t.dirs[1].done) {
                end(t);
                return;
            }
            if (!progress) {
                return;
            }
        }
        if (!t.queued) {
            t.queued = true; // more to move: after the others have had a turn
            _ready.push_back(&t);
        }
    }

    // Closes both sockets now; the record itself goes once this round of events is done with it.
    void end(Tunnel& t) {
        if (t.dead) {
            return;
        }
        t.dead = true;
        t.peer->closing();
        t.fds[0].reset(); // closing takes them out of the epoll set
        t.fds[1].reset();
        t.peer.reset();
        _dead.push_back(&t);
    }

    void bury() {
        if (_dead.empty()) {
            return;
        }
        for (Tunnel* tunnel : _dead) {
            _tunnels.erase(tunnel);
            delete tunnel;
        }
        const size_t ended = _dead.size();
        _dead.clear();
        // After a burst, freed heap stays with the process until it is trimmed.
        if (tunnelCount.fetch_sub(ended) == ended && tunnelPeak.exchange(0) >= burstSize) {
            ::malloc_trim(0);
        }
    }

    Fd _epoll;
    Fd _wake;
    std::mutex _mutex;
    std::vector<std::unique_ptr<Tunnel>> _incoming;
    std::unordered_set<Tunnel*> _tunnels; // owned: freed in bury()
    std::vector<Tunnel*> _ready;
    std::vector<Tunnel*> _dead;
};

class Loops final {
public:
    static Loops& instance() {
        static auto* loops = new Loops; // tunnels may be relayed while the process exits
        return *loops;
    }

    // A loop for the next tunnel, round robin; null when none could be started.
    Loop* next() {
        std::lock_guard lock(_mutex);
        while (_loops.size() < _wanted) {
            auto loop = std::make_unique<Loop>();
            if (!loop->valid()) {
                break;
            }
            try {
                loop->start();
            } catch (const std::system_error&) {
                break; // serve with the loops there are
            }
            _loops.push_back(std::move(loop));
        }
        if (_loops.empty()) {
            return nullptr;
        }
        return _loops[_next++ % _loops.size()].get();
    }

private:
    std::mutex _mutex;
    // One per core, up to maxLoops; fewer if threads cannot be had.
    const size_t _wanted = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, maxLoops);
    std::vector<std::unique_ptr<Loop>> _loops;
    size_t _next = 0;
};

} // namespace

bool relayOnLoop(Fd client, Fd remote, std::unique_ptr<RelayPeer> peer) {
    Loop* loop = Loops::instance().next();
    if (!loop) {
        peer->closing();
        client.reset();
        remote.reset();
        peer.reset();
        return false;
    }
    auto tunnel = std::make_unique<Tunnel>();
    tunnel->fds[0] = std::move(client);
    tunnel->fds[1] = std::move(remote);
    tunnel->peer = std::move(peer);
    const size_t count = tunnelCount.fetch_add(1) + 1;
    size_t peak = tunnelPeak.load();
    while (peak < count && !tunnelPeak.compare_exchange_weak(peak, count)) {
    }
    loop->adopt(std::move(tunnel));
    return true;
}

size_t relayedTunnels() {
    return tunnelCount.load();
}

size_t idleRelayPipes() {
    return PipePool::instance().idle();
}

} // namespace nuvora::engine
