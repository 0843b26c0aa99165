#pragma once

#include "common/platform_channel.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <memory>
#include <optional>

namespace nuvora {

// The platform interface behind the system-proxy facade. Its operations give
// the native side's answer unchanged (true, false or nothing); a failed
// channel (no native half, a native error) fails the operation.
class ProxyPlatform {
public:
    virtual ~ProxyPlatform() = default;
    ProxyPlatform(const ProxyPlatform&) = delete;
    ProxyPlatform& operator=(const ProxyPlatform&) = delete;

    // Points the operating system's proxy at 127.0.0.1:`port`, `bypassDomain` excluded.
    virtual QCoro::Task<std::optional<bool>> startProxy(int port, QStringList bypassDomain) = 0;
    // Switches the operating system's proxy off again.
    virtual QCoro::Task<std::optional<bool>> stopProxy() = 0;

    // The instance in use: a MethodChannelProxy until replaced.
    static ProxyPlatform& instance();
    // Replaces the instance; an implementation not built with
    // verificationToken() is refused with std::invalid_argument.
    static void setInstance(std::shared_ptr<ProxyPlatform> platform);

protected:
    explicit ProxyPlatform(const void* token)
        : _token(token) {}
    // What an implementation passes to be accepted by setInstance.
    static const void* verificationToken();

private:
    const void* _token;
};

// The default implementation: the channel "proxy".
class MethodChannelProxy final : public ProxyPlatform {
public:
    explicit MethodChannelProxy(ChannelRegistry& registry = channelRegistry());

    QCoro::Task<std::optional<bool>> startProxy(int port, QStringList bypassDomain) override;
    QCoro::Task<std::optional<bool>> stopProxy() override;

private:
    MethodChannel _channel;
};

// The facade the client calls; forwards to the current ProxyPlatform.
class SystemProxyPlugin final {
public:
    QCoro::Task<std::optional<bool>> startProxy(int port, QStringList bypassDomain);
    QCoro::Task<std::optional<bool>> stopProxy();
};

// The process-wide facade, created on first use.
SystemProxyPlugin& proxy();

} // namespace nuvora
