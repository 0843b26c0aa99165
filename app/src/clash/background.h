#pragma once

#include "common/future.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <exception>
#include <functional>

namespace nuvora {

// Runs `work` on a pool thread and answers its result (or rethrows its error)
// on the UI thread. `work` must share no state with the UI thread: give it
// copies.
template <typename T>
QCoro::Task<T> runInWorker(std::function<T()> work) {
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
    T value = co_await slot.future();
    co_return value;
}

} // namespace nuvora
