#include "core/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace nuvora::engine {

namespace {

constexpr size_t chunkSize = 64 * 1024; // the copy path's buffer
constexpr int pipeSize = 256 * 1024;    // pages are held only while bytes are in flight

// Idle splice pipes, shared by all relays: a held tunnel costs no pipe while
// nothing is in flight, and a burst reuses one instead of making a new pair.
class PipePool final {
public:
    struct Pipe {
        int read = -1;
        int write = -1;
        bool valid() const { return read >= 0; }
    };

    static PipePool& instance() {
        static auto* pool = new PipePool; // relays may run while the process exits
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
        ::fcntl(fds[1], F_SETPIPE_SZ, pipeSize); // fewer wake-ups per burst; the default is kept on failure
        return {fds[0], fds[1]};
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

private:
    static constexpr size_t maxIdle = 16;
    std::mutex _mutex;
    std::vector<Pipe> _idle;
};

enum class Step { progress, blocked, closed, failed };

// One direction of a relay: bytes read from `from` wait in a pipe (or, where
// splice is refused, a buffer) until written to `to`.
struct Direction {
    Direction(int from, int to)
        : from(from)
        , to(to) {}
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;

    int from;
    int to;
    PipePool::Pipe pipe;
    size_t inFlight = 0; // bytes in the pipe or the buffer
    bool copying = false;
    std::unique_ptr<char[]> buffer;
    size_t start = 0;
    bool readClosed = false;
    bool done = false;

    ~Direction() { PipePool::instance().give(pipe, inFlight == 0); }

    bool pending() const { return inFlight > 0; }

    // Reads what `from` has; the count of bytes read is added to `moved`.
    Step read(uint64_t& moved) {
        if (!copying && !pipe.valid()) {
            pipe = PipePool::instance().take();
            copying = !pipe.valid();
        }
        ssize_t n;
        if (!copying) {
            n = ::splice(from, nullptr, pipe.write, nullptr, pipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EINVAL) {
                release();
                copying = true; // splice is not offered for these descriptors
                return read(moved);
            }
        } else {
            if (!buffer) {
                buffer = std::make_unique_for_overwrite<char[]>(chunkSize);
            }
            n = ::recv(from, buffer.get(), chunkSize, 0);
            start = 0;
        }
        if (n > 0) {
            inFlight = static_cast<size_t>(n);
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

    Step write() {
        ssize_t n =
            copying ? ::send(to, buffer.get() + start, inFlight, MSG_NOSIGNAL)
                    : ::splice(pipe.read, nullptr, to, nullptr, inFlight, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            inFlight -= static_cast<size_t>(n);
            start += static_cast<size_t>(n);
            if (inFlight == 0) {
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

} // namespace

void relay(int a, int b, const std::function<void(uint64_t, uint64_t)>& counter) {
    Direction dirs[2] = {{a, b}, {b, a}};
    while (!dirs[0].done || !dirs[1].done) {
        pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
        for (Direction& d : dirs) {
            if (d.done) {
                continue;
            }
            if (d.pending()) {
                fds[d.to == a ? 0 : 1].events |= POLLOUT;
            } else if (!d.readClosed) {
                fds[d.from == a ? 0 : 1].events |= POLLIN;
            }
        }
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            Direction& d = dirs[i];
            if (d.done) {
                continue;
            }
            const pollfd& src = fds[d.from == a ? 0 : 1];
            const pollfd& dst = fds[d.to == a ? 0 : 1];
            bool tryWrite = d.pending() && (dst.revents & (POLLOUT | POLLERR | POLLHUP));
            if (!d.pending() && !d.readClosed && (src.revents & (POLLIN | POLLHUP | POLLERR))) {
                uint64_t moved = 0;
                Step step = d.read(moved);
                if (step == Step::failed) {
                    return; // a reset on one side ends both directions
                }
                if (moved > 0) {
                    counter(i == 0 ? moved : 0, i == 0 ? 0 : moved);
                    tryWrite = true; // the other side is most often ready: no poll in between
                }
            }
            if (tryWrite && d.write() == Step::failed) {
                return;
            }
            if (d.readClosed && !d.pending()) {
                ::shutdown(d.to, SHUT_WR);
                d.done = true;
            }
        }
    }
}

} // namespace nuvora::engine
