#pragma once

#include "common/platform_channel.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace nuvora {

struct NativeChannelOptions {
    // Where the user's own proxy settings wait while ours are in force.
    QString savedProxySettingsPath;
    // The desktop whose proxy settings are written (XDG_CURRENT_DESKTOP).
    QString desktop;
};

// The application data folder's "system_proxy_saved" and this session's desktop.
NativeChannelOptions defaultNativeChannelOptions();

// Registers our own native halves in `registry`: the system proxy (channel
// "proxy": "StartProxy" {port, bypassDomain} and "StopProxy", each answered
// true or with an error) and the window extension (channel "window_ext",
// native to client). The channel "vpn" has no native half on this platform.
// Calls on "proxy" run one at a time, in the order they arrive, off the UI thread.
void registerNativeChannels(ChannelRegistry& registry = channelRegistry(),
                            NativeChannelOptions options = defaultNativeChannelOptions());

// At start, after the single-instance lock and before the engine starts, so
// no engine of ours runs: when the last run ended with our proxy set (a
// crash), puts the user's saved settings back, unless the user has changed the
// desktop's proxy since. Failures are logged; start-up goes on.
QCoro::Task<> restoreSystemProxyAfterCrash(NativeChannelOptions options = defaultNativeChannelOptions());

} // namespace nuvora
