/*
 * Routes named method calls between the client and the native halves. The registry holds one
 * handler table per side, and MethodChannel is a thin client-side view that adds its channel name.
 * Calls in both directions go through deliver(), which awaits the handler and turns foreign
 * exceptions into ChannelError. The directions differ when no handler is set: the client gets an
 * error, the native side a null answer. The tables have no lock, so they must be used from one
 * thread.
 */
#include "common/platform_channel.h"

#include <exception>
#include <utility>

namespace nuvora {

namespace {

QString describe(ChannelError::Kind kind, const QString& channel, const QString& method,
                 const QString& message) {
    // Both places are filled in one step, so a "%2" inside the channel name is not replaced in
    // turn. `message` is used for Kind::failed alone.
    QString text = QStringLiteral("channel \"%1\", method \"%2\": ").arg(channel, method);
    switch (kind) {
    case ChannelError::Kind::noNativeHalf:
        return text + QStringLiteral("no native half is registered");
    case ChannelError::Kind::notImplemented:
        return text + QStringLiteral("not implemented");
    case ChannelError::Kind::failed:
        break;
    }
    return text + message;
}

} // namespace

// The base class gets the full sentence, while message() keeps the bare reason.
ChannelError::ChannelError(Kind kind, const QString& channel, const QString& method, const QString& message)
    : Error(describe(kind, channel, method, message).toStdString())
    , _kind(kind)
    , _channel(channel)
    , _method(method)
    , _message(message) {}

ChannelRegistry::~ChannelRegistry() {
    // The halves go before the handlers that may point into them.
    _kept.clear();
}

// Empty handlers are never stored, so an empty result from a lookup means that the channel has no
// handler on that side.
void ChannelRegistry::setNativeHandler(const QString& channel, ChannelHandler handler) {
    if (handler)
        _native.insert(channel, std::move(handler));
    else
        _native.remove(channel);
}

void ChannelRegistry::setClientHandler(const QString& channel, ChannelHandler handler) {
    if (handler)
        _client.insert(channel, std::move(handler));
    else
        _client.remove(channel);
}

void ChannelRegistry::keep(std::shared_ptr<void> nativeHalf) {
    _kept.push_back(std::move(nativeHalf));
}

QCoro::Task<Json> ChannelRegistry::callNative(QString channel, MethodCall call) {
    // A copy: the handler may be replaced while this call runs.
    ChannelHandler handler = _native.value(channel);
    // Thrown inside the coroutine, so the caller sees it on awaiting the task.
    if (!handler)
        throw ChannelError(ChannelError::Kind::noNativeHalf, channel, call.method);
    Json answer = co_await deliver(std::move(handler), std::move(channel), std::move(call));
    co_return answer;
}

QCoro::Task<Json> ChannelRegistry::callClient(QString channel, MethodCall call) {
    ChannelHandler handler = _client.value(channel);
    if (!handler)
        co_return Json();
    Json answer = co_await deliver(std::move(handler), std::move(channel), std::move(call));
    co_return answer;
}

// Taking `handler` by value keeps its captures alive in this coroutine's frame until the handler's
// own task has finished.
QCoro::Task<Json> ChannelRegistry::deliver(ChannelHandler handler, QString channel, MethodCall call) {
    // Copied first, because `call` is moved into the handler and the error below still needs the
    // name.
    const QString method = call.method;
    try {
        Json answer = co_await handler(std::move(call));
        co_return answer;
    } catch (const ChannelError&) {
        // Passed on unchanged, so that its kind survives: a notImplemented must not turn into a
        // failed.
        throw;
    } catch (const std::exception& e) {
        throw ChannelError(ChannelError::Kind::failed, channel, method, QString::fromUtf8(e.what()));
    }
}

ChannelRegistry& channelRegistry() {
    // Never destroyed: native halves may hold system resources that must not be
    // released after the application object is gone.
    static auto* registry = new ChannelRegistry;
    return *registry;
}

MethodChannel::MethodChannel(QString name, ChannelRegistry& registry)
    : _name(std::move(name))
    , _registry(&registry) {}

// The name is copied into the call, so this channel object may go before the answer arrives; the
// registry may not.
QCoro::Task<Json> MethodChannel::invokeMethod(QString method, Json arguments) const {
    MethodCall call{std::move(method), std::move(arguments)};
    return _registry->callNative(_name, std::move(call));
}

// The slot belongs to the name, not to this object: a second channel of the same name and registry
// replaces the handler set here.
void MethodChannel::setMethodCallHandler(ChannelHandler handler) {
    _registry->setClientHandler(_name, std::move(handler));
}

} // namespace nuvora
