/*
 * Turns requests to switch the operating system's proxy on or off into calls on the "proxy" method
 * channel and checks what comes back. The facade looks up the current platform at every call and
 * forwards to it, so a replacement made through setInstance serves the next call. The default
 * platform names the native method and hands the pending reply to booleanAnswer, which lets a
 * boolean or null through and turns other answers into a ChannelError.
 */
#include "proxy/system_proxy_plugin.h"

#include <stdexcept>
#include <utility>

namespace nuvora {

namespace {

std::shared_ptr<ProxyPlatform>& current() {
    static std::shared_ptr<ProxyPlatform> platform = std::make_shared<MethodChannelProxy>();
    return platform;
}

// True, false or nothing: any other answer is a broken native half.
QCoro::Task<std::optional<bool>> booleanAnswer(QCoro::Task<Json> call, QString method) {
    const Json answer = co_await std::move(call);
    if (answer.is_null())
        co_return std::nullopt;
    if (!answer.is_boolean())
        throw ChannelError(ChannelError::Kind::failed, QStringLiteral("proxy"), method,
                           QStringLiteral("answered ") + QString::fromStdString(answer.dump()) +
                               QStringLiteral(", not a boolean"));
    co_return answer.get<bool>();
}

} // namespace

ProxyPlatform& ProxyPlatform::instance() {
    return *current();
}

void ProxyPlatform::setInstance(std::shared_ptr<ProxyPlatform> platform) {
    // The null test must come first, since the token is read through the pointer.
    if (!platform || platform->_token != verificationToken())
        throw std::invalid_argument("a proxy platform must be built with the interface's verification token");
    current() = std::move(platform);
}

const void* ProxyPlatform::verificationToken() {
    // Only the address counts: a static has one address for the whole run, so comparing pointers
    // is enough and the value is never read.
    static const char token = 0;
    return &token;
}

MethodChannelProxy::MethodChannelProxy(ChannelRegistry& registry)
    : ProxyPlatform(verificationToken())
    , _channel(QStringLiteral("proxy"), registry) {}

QCoro::Task<std::optional<bool>> MethodChannelProxy::startProxy(int port, QStringList bypassDomain) {
    // An empty list travels as an empty list, never left out.
    Json patterns = Json::array();
    for (const QString& pattern : bypassDomain)
        patterns.push_back(pattern.toStdString());
    // Port 7890 with the one pattern "*.local" travels as {"port": 7890, "bypassDomain":
    // ["*.local"]}.
    Json arguments = {{"port", port}, {"bypassDomain", std::move(patterns)}};
    return booleanAnswer(_channel.invokeMethod(QStringLiteral("StartProxy"), std::move(arguments)),
                         QStringLiteral("StartProxy"));
}

QCoro::Task<std::optional<bool>> MethodChannelProxy::stopProxy() {
    return booleanAnswer(_channel.invokeMethod(QStringLiteral("StopProxy")), QStringLiteral("StopProxy"));
}

QCoro::Task<std::optional<bool>> SystemProxyPlugin::startProxy(int port, QStringList bypassDomain) {
    return ProxyPlatform::instance().startProxy(port, std::move(bypassDomain));
}

QCoro::Task<std::optional<bool>> SystemProxyPlugin::stopProxy() {
    return ProxyPlatform::instance().stopProxy();
}

SystemProxyPlugin& proxy() {
    static SystemProxyPlugin plugin;
    return plugin;
}

} // namespace nuvora
