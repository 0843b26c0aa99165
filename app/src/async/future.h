#pragma once

// Waiting, one way per kind of work:
// - Work that can be cancelled (a network reply, a process) is aborted by a timer
//   it owns, `QTimer::singleShot(limit, reply, &QNetworkReply::abort)`, and its
//   failure becomes a value (`Request::helperExchange` is the model).
// - Work that cannot be cancelled (an answer that may never come) is waited for
//   through `withTimeout` with the fallback it answers at the limit; `safeFuture`
//   adds a final action owned by a context object.
// - Work off the UI thread goes through `runInWorker` (async/worker.h), which
//   takes a limit too.
// - A task deliberately not awaited is started with `detached`.
// Completions resume their waiters from the event loop, never on the stack of the
// code that completes them.

#include "async/error.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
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
class TimeoutError : public Error {
public:
    using Error::Error;
};

// Raised at a waiter when every Completer of its slot is gone before completing.
class AbandonedError : public Error {
public:
    using Error::Error;
};

// A one-shot completion slot: the first `complete`/`completeError` wins, later
// ones are ignored. Copies share the slot. Waiters resume through a queued call
// on the application's thread, never inside `complete`: the completing code (a
// socket's read handler, a loop over pending calls) finishes first and is never
// re-entered by what the waiters do. When the last copy goes away uncompleted,
// waiters fail with AbandonedError from the event loop, so a request that is
// dropped never leaves a coroutine waiting for ever.
template <typename T>
class Completer {
public:
    Completer()
        : _owner(std::make_shared<Owner>()) {}
    // Copies share the slot. No move: a moved-from completer would have none.
    Completer(const Completer&) = default;
    Completer& operator=(const Completer&) = default;

    bool isCompleted() const { return _owner->state->isCompleted(); }
    void complete(T value) { _owner->state->complete(std::move(value)); }
    void completeError(std::exception_ptr error) { _owner->state->completeError(std::move(error)); }

    // Completes with the slot's value (a copy per waiter) or rethrows its error.
    QCoro::Task<T> future() const { return wait(_owner->state); }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;

        bool isCompleted() const { return value.has_value() || error; }
        void complete(T result) {
            if (isCompleted())
                return;
            value.emplace(std::move(result));
            resumeWaiters();
        }
        void completeError(std::exception_ptr failure) {
            if (isCompleted())
                return;
            error = std::move(failure);
            resumeWaiters();
        }
        void resumeWaiters() {
            auto resumption = std::make_shared<Resumption>(std::exchange(waiters, {}));
            if (resumption->waiters.empty())
                return;
            auto* app = QCoreApplication::instance();
            if (!app || QCoreApplication::closingDown())
                return; // resumed as `resumption` goes, now
            // Each waiter's frame holds the state: nothing else needs keeping alive.
            QMetaObject::invokeMethod(
                app, [resumption] { resumption->run(); }, Qt::QueuedConnection);
        }
    };

    // Waiters to resume once. A queued call that never runs (the event queue is
    // dropped at shutdown) resumes them as it goes, so no suspended frame is left
    // behind for ever.
    struct Resumption {
        std::vector<std::coroutine_handle<>> waiters;
        explicit Resumption(std::vector<std::coroutine_handle<>> ready)
            : waiters(std::move(ready)) {}
        Resumption(const Resumption&) = delete;
        Resumption& operator=(const Resumption&) = delete;
        ~Resumption() { run(); }
        void run() {
            for (auto waiter : std::exchange(waiters, {}))
                waiter.resume();
        }
    };

    // Lives as long as some Completer copy does.
    struct Owner {
        std::shared_ptr<State> state = std::make_shared<State>();
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() {
            auto* app = QCoreApplication::instance();
            if (state->isCompleted() || state->waiters.empty())
                return;
            // Not from within this destructor: the waiters' code may touch
            // whatever is destroying the completer. A call that never runs (the
            // queue dropped at shutdown) fails them as it goes.
            auto abandon = std::make_shared<Abandonment>(state);
            if (app && !QCoreApplication::closingDown())
                QMetaObject::invokeMethod(
                    app, [abandon] { abandon->run(); }, Qt::QueuedConnection);
        }
    };

    // Fails the waiters of a dropped slot once, when run or when it goes.
    struct Abandonment {
        std::shared_ptr<State> state;
        explicit Abandonment(std::shared_ptr<State> slot)
            : state(std::move(slot)) {}
        Abandonment(const Abandonment&) = delete;
        Abandonment& operator=(const Abandonment&) = delete;
        ~Abandonment() { run(); }
        void run() {
            if (auto slot = std::exchange(state, nullptr))
                slot->completeError(std::make_exception_ptr(AbandonedError("completer dropped uncompleted")));
        }
    };

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->isCompleted(); }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        T await_resume() const {
            if (state->error)
                std::rethrow_exception(state->error);
            return *state->value;
        }
    };

    // A free-standing coroutine holding the state, so a waiter keeps it alive.
    // The awaiter is a named local: GCC 12 destroys a temporary awaiter in
    // `co_await Awaiter{...}` twice.
    static QCoro::Task<T> wait(std::shared_ptr<State> state) {
        Awaiter awaiter{std::move(state)};
        T value = co_await awaiter;
        co_return value;
    }

    std::shared_ptr<Owner> _owner;
};

namespace detail {

// Logs the failure a detached task ended with (it has no one to throw to).
void reportDetachedFailure(const char* what);

template <typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        reportDetachedFailure(e.what());
    } catch (...) {
        reportDetachedFailure("an exception of unknown type");
    }
}

template <typename T>
QCoro::Task<> forwardResult(QCoro::Task<T> task, Completer<T> slot) {
    try {
        slot.complete(co_await std::move(task));
    } catch (...) {
        slot.completeError(std::current_exception());
    }
}

} // namespace detail

// Lets `task` run to its end by itself, for a call whose result is deliberately
// not wanted (sent without waiting, started in the background). A failure it
// ends with is logged. Every task started and not awaited goes through here, so
// a discarded task reads as intent.
template <typename T>
void detached(QCoro::Task<T> task) {
    detail::runDetached<T>(std::move(task)); // the one task dropped without a wait
}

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
    throw Error("unknown error");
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
    detached(detail::forwardResult<T>(std::move(task), slot));
    T value = co_await slot.future();
    co_return value;
}

// Answers `completer`'s result limited to `timeout` (else `onTimeout`'s), and
// calls `onLast` at `timeout` + 300 ms whatever happened, so an owner can drop
// its entry for the request shortly after the answer is final. `context` (not
// null) owns that final action: once it is destroyed, `onLast` never runs.
template <typename T>
QCoro::Task<T> safeFuture(QObject* context, const Completer<T>& completer, std::function<T()> onTimeout,
                          std::function<void()> onLast,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (onLast)
        QTimer::singleShot(timeout + std::chrono::milliseconds(300), context, std::move(onLast));
    return withTimeout<T>(completer.future(), timeout, std::move(onTimeout));
}

} // namespace nuvora
