#include "core/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace nuvora::engine {

namespace {

// One direction of a relay: bytes read from `from` wait in `buffer` until written to `to`.
struct Direction {
    int from;
    int to;
    std::unique_ptr<char[]> buffer;
    size_t start = 0;
    size_t end = 0;
    bool readClosed = false;
    bool done = false;
};

constexpr size_t relayBufferSize = 256 * 1024;

} // namespace

void relay(int a, int b, const std::function<void(uint64_t, uint64_t)>& counter) {
    ::fcntl(a, F_SETFL, ::fcntl(a, F_GETFL) | O_NONBLOCK);
    ::fcntl(b, F_SETFL, ::fcntl(b, F_GETFL) | O_NONBLOCK);
    Direction dirs[2] = {{a, b, std::make_unique_for_overwrite<char[]>(relayBufferSize)},
                         {b, a, std::make_unique_for_overwrite<char[]>(relayBufferSize)}};
    while (!dirs[0].done || !dirs[1].done) {
        pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
        for (int i = 0; i < 2; ++i) {
            Direction& d = dirs[i];
            if (d.done) {
                continue;
            }
            pollfd& src = fds[d.from == a ? 0 : 1];
            pollfd& dst = fds[d.to == a ? 0 : 1];
            if (d.start < d.end) {
                dst.events |= POLLOUT;
            } else if (!d.readClosed) {
                src.events |= POLLIN;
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
            if (d.start == d.end && !d.readClosed && (src.revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::recv(d.from, d.buffer.get(), relayBufferSize, 0);
                if (n > 0) {
                    d.start = 0;
                    d.end = static_cast<size_t>(n);
                    if (i == 0) {
                        counter(static_cast<uint64_t>(n), 0);
                    } else {
                        counter(0, static_cast<uint64_t>(n));
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    d.readClosed = true;
                    if (n < 0) {
                        // A reset on one side ends both directions.
                        dirs[0].done = dirs[1].done = true;
                        return;
                    }
                }
            }
            if (d.start < d.end && (dst.revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = ::send(d.to, d.buffer.get() + d.start, d.end - d.start, MSG_NOSIGNAL);
                if (n > 0) {
                    d.start += static_cast<size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    return;
                }
            }
            if (d.readClosed && d.start == d.end && !d.done) {
                ::shutdown(d.to, SHUT_WR);
                d.done = true;
            }
        }
    }
}

} // namespace nuvora::engine
