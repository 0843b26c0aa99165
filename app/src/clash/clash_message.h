#pragma once

#include "models/protocol.h"

#include <QObject>

#include <deque>
#include <vector>

namespace nuvora {

// Receives the engine's pushed messages, each decoded for it.
class AppMessageListener {
public:
    virtual ~AppMessageListener() = default;
    virtual void onLog(const Log& log) = 0;
    virtual void onDelay(const Delay& delay) = 0;
    virtual void onRequest(const TrackerInfo& connection) = 0;
    virtual void onLoaded(const QString& providerName) = 0;
};

// The stream of pushed messages: each added map is dispatched later on the UI
// loop (never inside the reply handling), in the order added, to the listeners
// in the order they registered.
class ClashMessage final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ClashMessage)
public:
    explicit ClashMessage(QObject* parent = nullptr);

    // A pushed message {"type", "data"}.
    void add(Json message);
    // Listeners are not owned; one must be removed before it goes away.
    void addListener(AppMessageListener* listener);
    void removeListener(AppMessageListener* listener);

private:
    void dispatchNext();
    void dispatch(const Json& message);

    std::deque<Json> _queue;
    std::vector<AppMessageListener*> _listeners;
    unsigned _listenersVersion = 0;
};

// The process-wide dispatcher, created on first use.
ClashMessage& clashMessage();

} // namespace nuvora
