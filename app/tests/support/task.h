#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace nuvora::test {

using namespace std::chrono_literals;

namespace detail {

template <typename T>
struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr; // cleared when the watchdog gives up
};
template <>
struct TaskOutcome<void> {
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

// Awaits the task and records its outcome; a free function, since GCC 12 cannot
// use capturing lambdas as coroutines.
template <typename T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
    if (out->loop)
        out->loop->quit();
}

} // namespace detail

// Runs the event loop until the task completes and returns its result (or
// rethrows its exception). A task still pending after `watchdog` fails the test
// with an exception, so a hang costs seconds, never the whole CI run.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 10s) {
    // Shared with the collecting coroutine: an abandoned task may still resume
    // after a timeout and write to it.
    auto outcome = std::make_shared<detail::TaskOutcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    auto collector = detail::collect<T>(std::move(task), outcome);
    if (!outcome->done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(watchdog);
        loop.exec();
    }
    outcome->loop = nullptr;
    if (!outcome->done)
        throw std::runtime_error("task did not complete within " + std::to_string(watchdog.count()) + " ms");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// Spins the event loop for `duration` (timers fire, sockets are served).
inline void spin(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Spins until `condition` holds or `limit` passes; answers whether it held.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds limit = 5s) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(limit);
    while (!condition()) {
        if (!deadline.isActive())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

} // namespace nuvora::test
