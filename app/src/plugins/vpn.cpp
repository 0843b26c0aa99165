/*
 * Carries VPN commands and events over the "vpn" method channel in both directions. Outgoing calls
 * send a method name and read the reply as true, false or nothing; incoming calls land in
 * `handle`, which picks a branch by method name and uses the handlers and listeners set earlier.
 * Listeners are held as plain pointers, so each has to be removed before it is destroyed.
 */
#include "plugins/vpn.h"

#include "log/logger.h"
#include "models/record.h"

#include <algorithm>
#include <utility>

namespace nuvora {

namespace {

// Null becomes an empty optional, which differs from a held false, so callers must test for
// presence first. The task and name are taken by value so that the coroutine frame owns them
// across the wait.
QCoro::Task<std::optional<bool>> booleanAnswer(QCoro::Task<Json> call, QString method) {
    const Json answer = co_await std::move(call);
    if (answer.is_null())
        co_return std::nullopt;
    if (!answer.is_boolean())
        throw ChannelError(ChannelError::Kind::failed, QStringLiteral("vpn"), method,
                           QStringLiteral("answered something other than a boolean"));
    co_return answer.get<bool>();
}

} // namespace

Vpn::Vpn(ChannelRegistry& registry)
    : _channel(QStringLiteral("vpn"), registry) {
    // The handler captures `this`, so the destructor has to take it off the channel again.
    _channel.setMethodCallHandler([this](MethodCall call) { return handle(std::move(call)); });
}

Vpn::~Vpn() {
    _channel.setMethodCallHandler({});
}

QCoro::Task<std::optional<bool>> Vpn::start(AndroidVpnOptions options) {
    logger().debug(QStringLiteral("[Vpn.start] called, clashConfigJson=null"));
    // "data" holds the options as JSON text, not as a nested object.
    Json arguments = {{"data", toJson(options).dump()}};
    const std::optional<bool> answer = co_await booleanAnswer(
        _channel.invokeMethod(QStringLiteral("start"), std::move(arguments)), QStringLiteral("start"));
    logger().debug(
        QStringLiteral("[Vpn.start] methodChannel result=") +
        (answer ? (*answer ? QStringLiteral("true") : QStringLiteral("false")) : QStringLiteral("null")));
    co_return answer;
}

QCoro::Task<std::optional<bool>> Vpn::stop() {
    return booleanAnswer(_channel.invokeMethod(QStringLiteral("stop")), QStringLiteral("stop"));
}

void Vpn::addListener(VpnListener* listener) {
    if (listener && std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end())
        _listeners.push_back(listener);
}

void Vpn::removeListener(VpnListener* listener) {
    std::erase(_listeners, listener);
}

void Vpn::setStartForegroundParamsHandler(std::function<QString()> handler) {
    _startForegroundParams = std::move(handler);
}

void Vpn::setGcHandler(std::function<void()> handler) {
    _gc = std::move(handler);
}

QCoro::Task<Json> Vpn::handle(MethodCall call) {
    const QString& method = call.method;
    if (method == QLatin1StringView("gc")) {
        if (_gc)
            _gc();
    } else if (method == QLatin1StringView("getStartForegroundParams")) {
        co_return Json((_startForegroundParams ? _startForegroundParams() : QString()).toStdString());
    } else if (method == QLatin1StringView("status")) {
        co_return Json(false);
    } else if (method == QLatin1StringView("dnsChanged")) {
        const QString dns = call.arguments.is_string()
                                ? QString::fromStdString(call.arguments.get<std::string>())
                                : QString();
        // A copy: a listener may remove itself when told.
        const auto listeners = _listeners;
        // Because of the copy, a listener that another one removes during this round is still
        // called, so it must stay alive until the loop ends.
        for (VpnListener* listener : listeners)
            listener->onDnsChanged(dns);
    }
    co_return Json();
}

Vpn& vpn() {
    static Vpn instance;
    return instance;
}

} // namespace nuvora
