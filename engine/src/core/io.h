#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace nuvora::engine::io {

// The one place a call that a signal interrupted is made again: `call` is a
// read, write, recv, send or poll returning -1 with errno EINTR when interrupted.
template <typename Call>
auto retry(Call call) {
    for (;;) {
        auto n = call();
        if (!(n < 0 && errno == EINTR)) {
            return n;
        }
    }
}

// Moves exactly `size` bytes: `step(done, left)` transfers some of the `left`
// bytes after the first `done` and returns how many, as read or write do.
// False on an error or on end of stream (a step that moved nothing).
template <typename Step>
bool transferAll(size_t size, Step step) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = retry([&] { return step(done, size - done); });
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace nuvora::engine::io
