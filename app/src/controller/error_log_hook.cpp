#include "controller/error_log_hook.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace nuvora {

namespace {

using Sink = std::function<void(const QString& message, const QString& detail)>;

struct HookState {
    std::mutex lock;
    std::shared_ptr<const Sink> sink;
    QtMessageHandler previous = nullptr;
    const ErrorLogHook* owner = nullptr;
};

HookState& hookState() {
    static auto* state = new HookState; // messages may arrive during static destruction
    return *state;
}

// The logger may itself print; its own messages must not come back here.
thread_local bool inHook = false;

void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    HookState& state = hookState();
    std::shared_ptr<const Sink> sink;
    QtMessageHandler previous = nullptr;
    {
        std::lock_guard guard(state.lock);
        sink = state.sink;
        previous = state.previous;
    }
    if (sink && !inHook && ErrorLogHook::isLogged(type, context.category)) {
        const QString what = type == QtCriticalMsg ? QStringLiteral("Qt critical message")
                                                   : QStringLiteral("unawaited task failed");
        QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            inHook = true;
            (*sink)(what, text);
            inHook = false;
        } else if (app) {
            QMetaObject::invokeMethod(
                app,
                [sink, what, text] {
                    inHook = true;
                    (*sink)(what, text);
                    inHook = false;
                },
                Qt::QueuedConnection);
        }
    }
    if (previous)
        previous(type, context, text);
}

} // namespace

bool ErrorLogHook::isLogged(QtMsgType type, const char* category) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
        return true;
    // `detached` reports a failed task as a warning of its own category.
    return type == QtWarningMsg && category && std::strcmp(category, "nuvora.async") == 0;
}

ErrorLogHook::ErrorLogHook(Sink toErrorLog) {
    HookState& state = hookState();
    QtMessageHandler previous = qInstallMessageHandler(&handle);
    std::lock_guard guard(state.lock);
    // A hook replacing another keeps the handler that was there before both.
    if (previous != &handle)
        state.previous = previous;
    state.sink = std::make_shared<const Sink>(std::move(toErrorLog));
    state.owner = this;
}

ErrorLogHook::~ErrorLogHook() {
    HookState& state = hookState();
    QtMessageHandler previous = nullptr;
    {
        std::lock_guard guard(state.lock);
        if (state.owner != this)
            return; // replaced by a later hook, which restores the handler
        state.owner = nullptr;
        state.sink.reset();
        previous = std::exchange(state.previous, nullptr);
    }
    qInstallMessageHandler(previous);
}

} // namespace nuvora
