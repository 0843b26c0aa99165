#pragma once

#include <QCoro/QCoroTask>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nuvora {

// Raised by `withTimeout` when the limit passes and no fallback was given.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A one-shot completion slot: the first `complete`/`completeError` wins, later
// ones are ignored. Copies share the slot. Waiters resume on the completing
// call's stack (on the UI thread).
template <typename T>
class Completer {
public:
    Completer()
        : _state(std::make_shared<State>()) {}

    bool isCompleted() const { return _state->value.has_value() || _state->error; }

    void complete(T value) {
        if (isCompleted())
            return;
        _state->value.emplace(std::move(value));
        resumeWaiters();
    }
    void completeError(std::exception_ptr error) {
        if (isCompleted())
            return;
        _state->error = std::move(error);
        resumeWaiters();
    }

    // Completes with the slot's value (a copy per waiter) or rethrows its error.
    QCoro::Task<T> future() const { return wait(_state); }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->value.has_value() || state->error; }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        T await_resume() const {
            if (state->error)
                std::rethrow_exception(state->error);
            return *state->value;
        }
    };

    // A free-standing coroutine holding the state: a waiter keeps it alive.
    static QCoro::Task<T> wait(std::shared_ptr<State> state) { co_return co_await Awaiter{std::move(state)}; }

    void resumeWaiters() {
        const auto keep = _state;
        auto waiters = std::exchange(keep->waiters, {});
        for (auto waiter : waiters)
            waiter.resume();
    }

    std::shared_ptr<State> _state;
};

namespace detail {

template <typename T>
QCoro::Task<> forwardResult(QCoro::Task<T> task, Completer<T> slot) {
    try {
        slot.complete(co_await std::move(task));
    } catch (...) {
        slot.completeError(std::current_exception());
    }
}

} // namespace detail

// Runs `task` (a fresh run per call) up to three times in a row and answers
// the first result for which `shouldRetry` answers false; after three such
// results it fails with "unknown error". An error thrown by a run fails at once.
template <typename T>
QCoro::Task<T> retry(std::function<QCoro::Task<T>()> task, std::function<bool(const T&)> shouldRetry) {
    constexpr int runs = 3;
    for (int run = 0; run < runs; ++run) {
        T result = co_await task();
        if (!shouldRetry(result))
            co_return result;
    }
    throw std::runtime_error("unknown error");
}

// The result of `task` if it arrives within `duration`, else the result of
// `onTimeout` (a TimeoutError when none is given). The task is not stopped: it
// runs to its end and its late result is dropped.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds duration,
                           std::function<T()> onTimeout) {
    Completer<T> slot;
    // The timer is not owned by this frame: the frame may end inside its signal.
    QTimer::singleShot(duration, [slot, onTimeout = std::move(onTimeout)]() mutable {
        if (slot.isCompleted())
            return;
        if (!onTimeout) {
            slot.completeError(std::make_exception_ptr(TimeoutError("timed out")));
            return;
        }
        try {
            slot.complete(onTimeout());
        } catch (...) {
            slot.completeError(std::current_exception());
        }
    });
    detail::forwardResult<T>(std::move(task), slot); // runs on by itself
    co_return co_await slot.future();
}

// Answers `completer`'s result limited to `timeout` (else `onTimeout`'s), and
// calls `onLast` at `timeout` + 300 ms whatever happened, so an owner can drop
// its entry for the request shortly after the answer is final.
template <typename T>
QCoro::Task<T> safeFuture(const Completer<T>& completer, std::function<T()> onTimeout,
                          std::function<void()> onLast,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (onLast)
        QTimer::singleShot(timeout + std::chrono::milliseconds(300), std::move(onLast));
    return withTimeout<T>(completer.future(), timeout, std::move(onTimeout));
}

} // namespace nuvora
