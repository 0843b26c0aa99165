#pragma once

#include "async/error.h"
#include "models/json.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace nuvora {

// One call on a channel: a method name and its arguments (null, a boolean, a
// number, a text, a list or a map of them).
struct MethodCall {
    QString method;
    Json arguments;
};

// A call that did not get an answer. `kind` says why: no native half is
// registered for the channel, the other side does not know the method, or it
// failed with `message`.
class ChannelError final : public Error {
public:
    enum class Kind { noNativeHalf, notImplemented, failed };

    ChannelError(Kind kind, const QString& channel, const QString& method, const QString& message = {});
    Kind kind() const { return _kind; }
    QString channel() const { return _channel; }
    QString method() const { return _method; }
    QString message() const { return _message; }

private:
    Kind _kind;
    QString _channel;
    QString _method;
    QString _message;
};

// Answers a call: its result, or a thrown ChannelError (any other exception
// counts as Kind::failed with its text).
using ChannelHandler = std::function<QCoro::Task<Json>(MethodCall)>;

// The meeting point of the client and the native halves. Each channel has at
// most one handler per side; calls are delivered and answered on the UI thread.
class ChannelRegistry final {
    Q_DISABLE_COPY_MOVE(ChannelRegistry)

public:
    ChannelRegistry() = default;
    ~ChannelRegistry();

    // The native side of `channel`; replaces an earlier one, none removes it.
    void setNativeHandler(const QString& channel, ChannelHandler handler);
    // The client side of `channel`; replaces an earlier one, none removes it.
    void setClientHandler(const QString& channel, ChannelHandler handler);
    // Keeps a native half alive as long as the registry.
    void keep(std::shared_ptr<void> nativeHalf);

    // A call from the client. Fails with Kind::noNativeHalf when the channel
    // has no native side.
    QCoro::Task<Json> callNative(QString channel, MethodCall call);
    // A call from the native side: the client's answer, or null when the
    // client is not listening on the channel (such calls are not seen).
    QCoro::Task<Json> callClient(QString channel, MethodCall call);

private:
    static QCoro::Task<Json> deliver(ChannelHandler handler, QString channel, MethodCall call);

    QHash<QString, ChannelHandler> _native;
    QHash<QString, ChannelHandler> _client;
    std::vector<std::shared_ptr<void>> _kept;
};

// The process-wide registry: the runner registers the native halves in it,
// the client objects reach it by default. Lives until the process ends.
ChannelRegistry& channelRegistry();

// The client's end of one named channel.
class MethodChannel final {
public:
    explicit MethodChannel(QString name, ChannelRegistry& registry = channelRegistry());

    const QString& name() const { return _name; }
    // The native side's answer; a ChannelError when there is none.
    QCoro::Task<Json> invokeMethod(QString method, Json arguments = nullptr) const;
    // Answers the native side's calls on this channel; none stops listening.
    void setMethodCallHandler(ChannelHandler handler);

private:
    QString _name;
    ChannelRegistry* _registry;
};

} // namespace nuvora
