#include "core/worker_pool.h"

#include <pthread.h>

#include <chrono>

namespace nuvora::engine {

bool WorkerPool::run(std::function<void()> task) {
    {
        std::lock_guard lock(_mutex);
        if (_tasks.size() < _idle) {
            _tasks.push_back(std::move(task));
            _ready.notify_one();
            return true;
        }
        _tasks.push_back(std::move(task));
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, _stackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, &WorkerPool::start, this);
    pthread_attr_destroy(&attributes);
    if (rc == 0) {
        return true;
    }
    // No new thread: take the task back, unless an idle thread took it meanwhile.
    std::lock_guard lock(_mutex);
    if (!_tasks.empty()) {
        _tasks.pop_back();
        return false;
    }
    return true;
}

void* WorkerPool::start(void* pool) {
    static_cast<WorkerPool*>(pool)->work();
    return nullptr;
}

void WorkerPool::work() {
    std::unique_lock lock(_mutex);
    for (;;) {
        while (_tasks.empty()) {
            ++_idle;
            // Threads serve handshakes only (tunnels live on the relay loops), so spare
            // ones left by a burst go soon and their stacks with them.
            bool woken = _ready.wait_for(lock, std::chrono::seconds(5), [this] { return !_tasks.empty(); });
            --_idle;
            if (!woken && _idle >= _keepIdle) {
                return;
            }
        }
        std::function<void()> task = std::move(_tasks.front());
        _tasks.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A connection's failure is its own; the thread serves the next.
        }
        task = nullptr; // its captures (the client socket) go now, not at the next task
        lock.lock();
    }
}

WorkerPool& WorkerPool::connections() {
    // Handshakes, resolving and dialling fit well in 256 KiB; only touched pages count.
    static auto* pool = new WorkerPool(256 * 1024, 16);
    return *pool;
}

} // namespace nuvora::engine
