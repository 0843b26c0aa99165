#pragma once

#include "async/future.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace nuvora {

// Runs `work` on a pool thread and answers its result (or rethrows its error)
// on the UI thread. `work` must share no state with the UI thread: give it
// copies. With a `limit`, answers `onTimeout`'s result (a TimeoutError when none
// is given) once the work has taken that long; a thread cannot be stopped, so
// the work runs on and its late result is dropped.
template <typename T>
QCoro::Task<T> runInWorker(std::function<T()> work,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt,
                           std::function<T()> onTimeout = {}) {
    Completer<T> slot;
    QThreadPool::globalInstance()->start([slot, work = std::move(work)]() mutable {
        auto* app = QCoreApplication::instance();
        try {
            T value = work();
            QMetaObject::invokeMethod(
                app, [slot, value = std::move(value)]() mutable { slot.complete(value); },
                Qt::QueuedConnection);
        } catch (...) {
            QMetaObject::invokeMethod(
                app, [slot, error = std::current_exception()]() mutable { slot.completeError(error); },
                Qt::QueuedConnection);
        }
    });
    if (limit)
        return withTimeout<T>(slot.future(), *limit, std::move(onTimeout));
    return slot.future();
}

} // namespace nuvora
