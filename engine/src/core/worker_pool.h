#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace nuvora::engine {

// Threads with small stacks that serve one task after another: a connection
// reuses a thread a finished one left instead of making its own. Threads beyond
// the few kept idle end after a while without work.
class WorkerPool final {
public:
    WorkerPool(size_t stackBytes, size_t keepIdle)
        : _stackBytes(stackBytes)
        , _keepIdle(keepIdle) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on an idle thread or a new one; false when no thread can be
    // made (the caller refuses the work). Never throws for want of threads.
    bool run(std::function<void()> task);

    // The pool the mixed port's connections run on; it lives as long as the process.
    static WorkerPool& connections();

private:
    static void* start(void* pool);
    void work();

    const size_t _stackBytes;
    const size_t _keepIdle;
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _tasks;
    size_t _idle = 0;
};

} // namespace nuvora::engine
