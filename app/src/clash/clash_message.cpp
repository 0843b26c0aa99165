/*
 * Queues messages pushed by the engine and hands them to the registered listeners from the event
 * loop, oldest first. add posts one dispatchNext per message, and each run takes one message off
 * the queue. A version counter shared by the listener methods and dispatch reveals a list that
 * changed in mid-dispatch.
 */
#include "clash/clash_message.h"

#include "log/common_print.h"

#include <QMetaObject>

#include <algorithm>
#include <stdexcept>

namespace nuvora {

ClashMessage::ClashMessage(QObject* parent)
    : QObject(parent) {}

void ClashMessage::add(Json message) {
    _queue.push_back(std::move(message));
    QMetaObject::invokeMethod(this, &ClashMessage::dispatchNext, Qt::QueuedConnection);
}

// The pointer is not owned: remove the listener before it is destroyed. One added twice is called
// twice, and removeListener takes out one entry at a time.
void ClashMessage::addListener(AppMessageListener* listener) {
    _listeners.push_back(listener);
    ++_listenersVersion;
}

void ClashMessage::removeListener(AppMessageListener* listener) {
    const auto found = std::find(_listeners.begin(), _listeners.end(), listener);
    if (found == _listeners.end())
        return;
    _listeners.erase(found);
    ++_listenersVersion;
}

void ClashMessage::dispatchNext() {
    if (_queue.empty())
        return;
    // Taken off the queue before dispatch, so a message that throws is not tried again.
    const Json message = std::move(_queue.front());
    _queue.pop_front();
    try {
        dispatch(message);
    } catch (const std::exception& e) {
        // One bad message or listener ends only this message's dispatch.
        commonPrint().log(QStringLiteral("message dispatch error ") + QString::fromUtf8(e.what()));
    }
}

void ClashMessage::dispatch(const Json& message) {
    if (message.is_object() && message.empty())
        return;
    const AppMessage appMessage = fromJson<AppMessage>(message);
    // If a listener removes itself at version 3, the counter becomes 4 and the next round throws
    // before another listener is called. The removal stands, but later listeners miss this
    // message.
    const unsigned version = _listenersVersion;
    for (std::size_t i = 0; i < _listeners.size(); ++i) {
        if (_listenersVersion != version)
            throw std::logic_error("the listener list changed during a dispatch");
        AppMessageListener* listener = _listeners[i];
        // Decoded again for every listener: each gets its own record.
        switch (appMessage.type) {
        case AppMessageType::log:
            listener->onLog(fromJson<Log>(appMessage.data));
            break;
        case AppMessageType::delay:
            listener->onDelay(fromJson<Delay>(appMessage.data));
            break;
        case AppMessageType::request:
            listener->onRequest(fromJson<TrackerInfo>(appMessage.data));
            break;
        case AppMessageType::loaded:
            if (!appMessage.data.is_string())
                throw DecodeError(std::string("a loaded message names its provider, got ") +
                                  appMessage.data.type_name());
            listener->onLoaded(QString::fromStdString(appMessage.data.get<std::string>()));
            break;
        }
    }
    // Catches a change made by the last listener called, after which the loop may end without
    // another check.
    if (_listenersVersion != version)
        throw std::logic_error("the listener list changed during a dispatch");
}

// Created without a parent and not deleted. Queued dispatches run on the thread that made the
// first call, which needs an event loop.
ClashMessage& clashMessage() {
    static auto* instance = new ClashMessage();
    return *instance;
}

} // namespace nuvora
