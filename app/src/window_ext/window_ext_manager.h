#pragma once

#include "common/platform_channel.h"

#include <QCoro/QCoroTask>

#include <vector>

namespace nuvora {

// Told of the native window events the window manager does not report.
class WindowExtListener {
public:
    virtual ~WindowExtListener() = default;
    // The system asks the process to end (SIGTERM, the session's end).
    virtual QCoro::Task<> onShouldTerminate() { co_return; }
};

// The client side of the channel "window_ext". Construction starts answering
// the native side's calls: "shouldTerminate" starts onShouldTerminate of every
// listener, in registration order, and is answered at once without waiting
// for them; "taskbarCreated" and any other method change nothing. All answers
// are empty.
class WindowExtManager final {
    Q_DISABLE_COPY_MOVE(WindowExtManager)

public:
    explicit WindowExtManager(ChannelRegistry& registry = channelRegistry());
    ~WindowExtManager();

    // A listener stays registered until removed and must outlive its
    // registration. Adding or removing one while "shouldTerminate" is being
    // dispatched is a programming error and is refused.
    void addListener(WindowExtListener* listener);
    void removeListener(WindowExtListener* listener);

private:
    QCoro::Task<Json> handle(MethodCall call);

    MethodChannel _channel;
    std::vector<WindowExtListener*> _listeners;
    bool _dispatching = false;
};

// The process-wide manager; reaching it first installs its handler.
WindowExtManager& windowExtManager();

} // namespace nuvora
