#pragma once

#include "common/platform_channel.h"
#include "models/protocol.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace nuvora {

// Told when the platform VPN service reports a change of DNS.
class VpnListener {
public:
    virtual ~VpnListener() = default;
    virtual void onDnsChanged(const QString& dns) = 0;
};

// The client side of the channel "vpn", used only by the entry of a platform
// VPN service. The desktop registers no native half for it: start and stop
// fail there with ChannelError::Kind::noNativeHalf.
//
// Native to client: "gc" runs the garbage-collection handler, "getStartForegroundParams"
// answers the foreground handler's text ("" without one), "status" answers
// false, "dnsChanged" (the new DNS text) tells every listener; every other
// call is answered empty.
class Vpn final {
    Q_DISABLE_COPY_MOVE(Vpn)

public:
    explicit Vpn(ChannelRegistry& registry = channelRegistry());
    ~Vpn();

    // The native side's answer (true, false or nothing).
    QCoro::Task<std::optional<bool>> start(AndroidVpnOptions options);
    QCoro::Task<std::optional<bool>> stop();

    void addListener(VpnListener* listener);
    void removeListener(VpnListener* listener);
    // The text "getStartForegroundParams" answers.
    void setStartForegroundParamsHandler(std::function<QString()> handler);
    // Asks the engine for a garbage collection; set by the service entry, which
    // holds the engine library.
    void setGcHandler(std::function<void()> handler);

private:
    QCoro::Task<Json> handle(MethodCall call);

    MethodChannel _channel;
    std::vector<VpnListener*> _listeners;
    std::function<QString()> _startForegroundParams;
    std::function<void()> _gc;
};

// The process-wide instance, created on first use.
Vpn& vpn();

} // namespace nuvora
