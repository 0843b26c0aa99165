/*
 * Passes the native side's calls on the "window_ext" channel to the registered listeners. The
 * constructor hooks handle() to the channel and the destructor unhooks it. The _dispatching flag
 * links handle() with addListener and removeListener, so the vector cannot change under the loop
 * that walks it.
 */
#include "window_ext/window_ext_manager.h"

#include "async/future.h"

#include <QtGlobal>

#include <algorithm>
#include <utility>

namespace nuvora {

WindowExtManager::WindowExtManager(ChannelRegistry& registry)
    : _channel(QStringLiteral("window_ext"), registry) {
    _channel.setMethodCallHandler([this](MethodCall call) { return handle(std::move(call)); });
}

WindowExtManager::~WindowExtManager() {
    // The handler captures this, so it is cleared before the members go.
    _channel.setMethodCallHandler({});
}

void WindowExtManager::addListener(WindowExtListener* listener) {
    if (_dispatching) {
        qWarning("window_ext: a listener added while shouldTerminate is dispatched is refused");
        return;
    }
    if (listener && std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end())
        _listeners.push_back(listener);
}

void WindowExtManager::removeListener(WindowExtListener* listener) {
    if (_dispatching) {
        qWarning("window_ext: a listener removed while shouldTerminate is dispatched is refused");
        return;
    }
    std::erase(_listeners, listener);
}

QCoro::Task<Json> WindowExtManager::handle(MethodCall call) {
    if (call.method == QLatin1StringView("shouldTerminate")) {
        _dispatching = true;
        // Nothing is awaited in this loop: a listener's task runs to its first suspension, then
        // goes on by itself.
        for (WindowExtListener* listener : _listeners)
            detached(listener->onShouldTerminate());
        _dispatching = false;
    }
    co_return Json();
}

WindowExtManager& windowExtManager() {
    static WindowExtManager manager;
    return manager;
}

} // namespace nuvora
