#pragma once

// The connectivity wrapper: while it lives, each change of the machine's kinds
// of connection reaches a callback, a repeat of the last list excepted.

#include "common/connectivity.h"

#include <QList>
#include <QObject>

#include <functional>
#include <optional>

namespace nuvora {

class AppController;
class ClashCore;
class ProviderContainer;

class ConnectivityManager final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConnectivityManager)

public:
    using Callback = std::function<void(const QList<ConnectivityKind>& kinds)>;

    // `source` must outlive the manager.
    ConnectivityManager(Connectivity& source, Callback onChange);

    // What the root does with each change: without a VPN link the engine's
    // connections are closed (they ran over a link that is gone); with public-IP
    // lookups allowed the local address is read again and a new check counted.
    // `core` none: the process-wide engine.
    static Callback rootReaction(ProviderContainer& ref, AppController& controller,
                                 std::function<ClashCore&()> core = {});

private:
    void changed(const QList<ConnectivityKind>& kinds);

    Callback _onChange;
    std::optional<QList<ConnectivityKind>> _last;
};

} // namespace nuvora
