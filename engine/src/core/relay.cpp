#include "core/relay.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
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
// A direction that moves this much without running dry is busy: its writing
// moves to another loop, so that reading and writing the stream run at once.
constexpr uint64_t busyStreak = 4u << 20;
constexpr size_t ringSize = 2u << 20;
// At most one read into the ring; measured here, 64-KiB reads move more than 32-, 128- or
// 256-KiB ones.
constexpr size_t ringRead = 64u << 10;
// How often a loop looks for busy directions' rings that stayed empty since the
// last look; those give their pages back.
constexpr auto ringIdle = std::chrono::seconds(1);

std::atomic<size_t> tunnelCount{0};
std::atomic<size_t> tunnelPeak{0};
std::atomic<size_t> residentRings{0};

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

class Loop;

// The bytes of a busy direction between the loop that reads them and the loop
// that writes them: one reader, one writer, no lock. Positions only grow.
// Its pages are mapped on their own, so that an idle ring can give them back.
struct Ring {
    Ring() {
        void* pages = ::mmap(nullptr, ringSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            throw std::bad_alloc();
        }
        bytes = static_cast<char*>(pages);
    }
    ~Ring() {
        ::munmap(bytes, ringSize);
        if (resident) {
            residentRings.fetch_sub(1);
        }
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    char* bytes = nullptr;
    std::atomic<size_t> head{0};    // advanced by the reader
    std::atomic<size_t> tail{0};    // advanced by the writer
    std::atomic<bool> ended{false}; // the reader met the end of its stream
    // Set by a side about to wait for the other; the other clears it and wakes it.
    std::atomic<bool> writerWaits{false};
    std::atomic<bool> readerWaits{false};
    // The reader's alone: whether pages are in use, and where the head stood at
    // the last sweep.
    bool resident = false;
    size_t sweptHead = 0;

    // Empty, and nothing read since the last sweep: the writer reads nothing
    // from it, so its pages can go.
    void releaseIfIdle() {
        const size_t now = head.load();
        if (resident && now == sweptHead && now == tail.load()) {
            ::madvise(bytes, ringSize, MADV_DONTNEED);
            resident = false;
            residentRings.fetch_sub(1);
        }
        sweptHead = now;
    }
};

// The writing half of a busy direction, on a loop of its own. It only writes to
// the socket (which its tunnel's loop owns) and tells that loop when it is done.
struct Writer {
    uint64_t id = 0;
    int fd = -1;
    std::shared_ptr<Ring> ring;
    Loop* home = nullptr;
    struct Tunnel* tunnel = nullptr; // a token for messages home, never used here
    int direction = 0;
    bool writable = true;
};

// What one loop tells another.
struct Message {
    enum class Kind {
        adoptWriter, // to a writer's loop: `writer` starts
        dataReady,   // to a writer's loop: the ring has bytes or has ended
        detach,      // to a writer's loop: the tunnel ends, stop writing
        roomReady,   // home: the ring has room again
        writerEnded, // home: the writer has stopped for good; `failed` when the socket broke
    };
    explicit Message(Kind kind)
        : kind(kind) {}

    Kind kind;
    uint64_t writerId = 0;
    std::unique_ptr<Writer> writer;
    struct Tunnel* tunnel = nullptr;
    int direction = 0;
    bool failed = false;
};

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
    uint64_t streak = 0; // bytes moved since the direction last ran dry
    // Busy: the writing is done on another loop, from this ring.
    std::shared_ptr<Ring> ring;
    uint64_t writerId = 0;
    Loop* writerLoop = nullptr;
    bool writerAttached = false;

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

    // Writers on other loops that still use a socket of this tunnel.
    int attachedWriters() const { return int(dirs[0].writerAttached) + int(dirs[1].writerAttached); }
};

std::atomic<uint64_t> writerIds{1};
std::atomic<size_t> busyCount{0};

// A loop other than `self` for a busy direction's writing; null when there is none.
Loop* otherLoop(const Loop* self);

// Event data: a tunnel's address with its side in bit 0, a writer's id shifted
// past a tag in bit 1, or 0 for the wake-up.
constexpr uint64_t writerTag = 2;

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
        wake();
    }

    // Messages from other loops, handled in the order they were posted.
    void post(Message message) {
        {
            std::lock_guard lock(_mutex);
            _messages.push_back(std::move(message));
        }
        wake();
    }

private:
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(_wake.get(), &one, sizeof one);
    }

    void run() {
        std::vector<epoll_event> events(256);
        for (;;) {
            const bool more = !_ready.empty() || !_readyWriters.empty();
            // With busy directions the loop wakes now and then to free idle rings.
            const int wait = more            ? 0
                             : _busy.empty() ? -1
                                             : static_cast<int>(std::chrono::milliseconds(ringIdle).count());
            int n = ::epoll_wait(_epoll.get(), events.data(), static_cast<int>(events.size()), wait);
            if (n < 0 && errno != EINTR) {
                // Not expected for a valid epoll descriptor: keep serving, without spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const uint64_t data = events[i].data.u64;
                const uint32_t what = events[i].events;
                if (data == 0) {
                    takeIncoming();
                    continue;
                }
                if (data & writerTag) {
                    if (Writer* writer = findWriter(data >> 2)) {
                        writer->writable = true;
                        serveWriter(*writer);
                    }
                    continue;
                }
                auto* tunnel = reinterpret_cast<Tunnel*>(data & ~uint64_t{1});
                const int side = static_cast<int>(data & 1);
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
            std::vector<uint64_t> readyWriters;
            readyWriters.swap(_readyWriters);
            for (uint64_t id : readyWriters) {
                if (Writer* writer = findWriter(id)) {
                    serveWriter(*writer);
                }
            }
            sweepRings();
            bury();
        }
    }

    void takeIncoming() {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(_wake.get(), &count, sizeof count);
        std::vector<std::unique_ptr<Tunnel>> incoming;
        std::vector<Message> messages;
        {
            std::lock_guard lock(_mutex);
            incoming.swap(_incoming);
            messages.swap(_messages);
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
        for (Message& message : messages) {
            handle(message);
        }
    }

    void handle(Message& message) {
        switch (message.kind) {
        case Message::Kind::adoptWriter: {
            Writer& writer = *message.writer;
            epoll_event event{};
            event.events = EPOLLOUT | EPOLLET;
            event.data.u64 = writer.id << 2 | writerTag;
            const bool added = ::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, writer.fd, &event) == 0;
            const uint64_t id = writer.id;
            _writers.emplace(id, std::move(message.writer));
            if (!added) {
                endWriter(*findWriter(id), true);
            }
            break; // the first writable event starts it
        }
        case Message::Kind::dataReady:
            if (Writer* writer = findWriter(message.writerId)) {
                serveWriter(*writer);
            }
            break;
        case Message::Kind::detach:
            if (Writer* writer = findWriter(message.writerId)) {
                endWriter(*writer, true);
            }
            break;
        case Message::Kind::roomReady:
            serve(*message.tunnel);
            break;
        case Message::Kind::writerEnded:
            writerEnded(*message.tunnel, message.direction, message.failed);
            break;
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
                if (dir.ring) {
                    Step step = readIntoRing(t, d);
                    if (step == Step::failed) {
                        end(t);
                        return;
                    }
                    progress = progress || step == Step::progress || step == Step::closed;
                    continue; // its writer ends it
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
                if (!dir.pending() && !dir.readClosed && dir.streak >= busyStreak && split(t, d)) {
                    progress = true;
                    continue; // read into its ring from the next round on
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
                        dir.streak += moved;
                    }
                    progress = progress || step == Step::progress || step == Step::closed;
                    if (step == Step::blocked && wasEmpty) {
                        t.readable[from] =
                            false; // the socket is empty; with bytes in the pipe, it may be the pipe
                        dir.streak = 0;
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

    // A busy direction with nothing in flight: from now on this loop reads it
    // into a ring and a writer on another loop writes it out.
    bool split(Tunnel& t, int d) {
        Direction& dir = t.dirs[d];
        dir.streak = 0;
        Loop* other = otherLoop(this);
        if (!other) {
            return false; // one loop: it goes on doing both
        }
        try {
            dir.ring = std::make_shared<Ring>();
        } catch (const std::bad_alloc&) {
            return false; // no memory for a ring: it goes on doing both
        }
        dir.release();
        auto writer = std::make_unique<Writer>();
        writer->id = writerIds.fetch_add(1);
        writer->fd = t.fds[1 - d].get();
        writer->ring = dir.ring;
        writer->home = this;
        writer->tunnel = &t;
        writer->direction = d;
        dir.writerId = writer->id;
        dir.writerLoop = other;
        dir.writerAttached = true;
        busyCount.fetch_add(1);
        Message message(Message::Kind::adoptWriter);
        message.writer = std::move(writer);
        other->post(std::move(message));
        _busy.insert(&t);
        return true;
    }

    // Idle rings of this loop's busy directions give their pages back.
    void sweepRings() {
        if (_busy.empty()) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - _lastSweep < ringIdle) {
            return;
        }
        _lastSweep = now;
        for (Tunnel* tunnel : _busy) {
            for (Direction& dir : tunnel->dirs) {
                if (dir.ring) {
                    dir.ring->releaseIfIdle();
                }
            }
        }
    }

    Step readIntoRing(Tunnel& t, int d) {
        Direction& dir = t.dirs[d];
        Ring& ring = *dir.ring;
        if (dir.readClosed || !t.readable[d]) {
            return Step::blocked;
        }
        const size_t head = ring.head.load(std::memory_order_relaxed);
        if (head - ring.tail.load() == ringSize) {
            ring.readerWaits = true; // the writer wakes this loop when it makes room
            if (head - ring.tail.load() == ringSize) {
                return Step::blocked;
            }
            ring.readerWaits = false;
        }
        const size_t at = head % ringSize;
        const size_t room = ringSize - (head - ring.tail.load());
        const ssize_t n =
            ::recv(t.fds[d].get(), ring.bytes + at, std::min({room, ringSize - at, ringRead}), 0);
        if (n > 0) {
            if (!ring.resident) {
                ring.resident = true;
                residentRings.fetch_add(1);
            }
            ring.head = head + static_cast<size_t>(n);
            wakeWriter(dir);
            const auto moved = static_cast<uint64_t>(n);
            t.peer->moved(d == 0 ? moved : 0, d == 0 ? 0 : moved);
            return Step::progress;
        }
        if (n == 0) {
            dir.readClosed = true;
            ring.ended = true;
            wakeWriter(dir);
            return Step::closed;
        }
        if (errno == EAGAIN || errno == EINTR) {
            t.readable[d] = errno == EINTR;
            return Step::blocked;
        }
        return Step::failed;
    }

    void wakeWriter(Direction& dir) {
        if (dir.ring->writerWaits.exchange(false)) {
            Message message(Message::Kind::dataReady);
            message.writerId = dir.writerId;
            dir.writerLoop->post(std::move(message));
        }
    }

    Writer* findWriter(uint64_t id) {
        auto it = _writers.find(id);
        return it == _writers.end() ? nullptr : it->second.get();
    }

    // Writes what the ring holds; shuts the socket's sending side once the ring
    // has ended and is empty.
    void serveWriter(Writer& w) {
        Ring& ring = *w.ring;
        for (int turn = 0; turn < roundsPerTurn; ++turn) {
            const size_t tail = ring.tail.load(std::memory_order_relaxed);
            const size_t head = ring.head.load();
            if (head == tail) {
                if (ring.ended.load() && ring.head.load() == tail) {
                    ::shutdown(w.fd, SHUT_WR);
                    endWriter(w, false);
                    return;
                }
                ring.writerWaits = true; // the reader wakes this loop when bytes come
                if (ring.head.load() == tail && !ring.ended.load()) {
                    return;
                }
                ring.writerWaits = false;
                continue;
            }
            if (!w.writable) {
                return; // the socket's next writable event resumes it
            }
            const size_t at = tail % ringSize;
            const ssize_t n =
                ::send(w.fd, ring.bytes + at, std::min(head - tail, ringSize - at), MSG_NOSIGNAL);
            if (n > 0) {
                ring.tail = tail + static_cast<size_t>(n);
                // The reader is woken once half the ring is free, not for every send.
                if (head - ring.tail.load(std::memory_order_relaxed) <= ringSize / 2 &&
                    ring.readerWaits.exchange(false)) {
                    Message message(Message::Kind::roomReady);
                    message.tunnel = w.tunnel;
                    w.home->post(std::move(message));
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                w.writable = false;
                return;
            }
            endWriter(w, true); // a reset on one side ends both directions
            return;
        }
        _readyWriters.push_back(w.id); // more to write: after the others have had a turn
    }

    // The writer stops using its socket and tells its tunnel's loop, once;
    // `failed` ends the tunnel (asked to stop, the tunnel is ending anyway).
    void endWriter(Writer& w, bool failed) {
        ::epoll_ctl(_epoll.get(), EPOLL_CTL_DEL, w.fd, nullptr);
        Message message(Message::Kind::writerEnded);
        message.tunnel = w.tunnel;
        message.direction = w.direction;
        message.failed = failed;
        Loop* home = w.home;
        _writers.erase(w.id);
        home->post(std::move(message));
    }

    void writerEnded(Tunnel& t, int d, bool failed) {
        Direction& dir = t.dirs[d];
        dir.writerAttached = false;
        busyCount.fetch_sub(1);
        if (t.dead) {
            if (t.attachedWriters() == 0) {
                close(t);
            }
            return;
        }
        if (failed) {
            end(t);
            return;
        }
        dir.done = true;
        if (t.dirs[0].done && t.dirs[1].done) {
            end(t);
        }
    }

    // Ends the tunnel: its sockets close once no writer on another loop uses them.
    void end(Tunnel& t) {
        if (t.dead) {
            return;
        }
        t.dead = true;
        if (t.attachedWriters() == 0) {
            close(t);
            return;
        }
        for (Direction& dir : t.dirs) {
            if (dir.writerAttached) {
                Message message(Message::Kind::detach);
                message.writerId = dir.writerId;
                dir.writerLoop->post(std::move(message));
            }
        }
    }

    // Closes both sockets now; the record itself goes once this round of events is done with it.
    void close(Tunnel& t) {
        _busy.erase(&t);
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
    std::vector<Message> _messages;
    std::unordered_set<Tunnel*> _tunnels; // owned: freed in bury()
    std::vector<Tunnel*> _ready;
    std::vector<Tunnel*> _dead;
    std::unordered_map<uint64_t, std::unique_ptr<Writer>> _writers; // busy directions written here
    std::vector<uint64_t> _readyWriters;
    std::unordered_set<Tunnel*> _busy; // tunnels of this loop with a busy direction
    std::chrono::steady_clock::time_point _lastSweep;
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

    Loop* other(const Loop* self) {
        std::lock_guard lock(_mutex);
        for (size_t tried = 0; tried < _loops.size(); ++tried) {
            Loop* loop = _loops[_next++ % _loops.size()].get();
            if (loop != self) {
                return loop;
            }
        }
        return nullptr;
    }

private:
    std::mutex _mutex;
    // One per core, up to maxLoops; fewer if threads cannot be had.
    const size_t _wanted = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, maxLoops);
    std::vector<std::unique_ptr<Loop>> _loops;
    size_t _next = 0;
};

Loop* otherLoop(const Loop* self) {
    return Loops::instance().other(self);
}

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

size_t busyDirections() {
    return busyCount.load();
}

size_t residentRingBytes() {
    return residentRings.load() * ringSize;
}

size_t idleRelayPipes() {
    return PipePool::instance().idle();
}

} // namespace nuvora::engine
