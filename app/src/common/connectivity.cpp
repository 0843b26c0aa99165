/*
 * Reduces the machine's network interfaces to a short list of connection kinds and reports when
 * that list changes. kindOf sorts one interface or discards it, and connectivityKinds merges the
 * results. InterfaceConnectivity takes a first reading in its constructor, then repeats it on a
 * clock timer through refresh, which compares with the stored list. The reader and the clock can
 * both be replaced through the options.
 */
#include "common/connectivity.h"

#include <QStringList>

#include <optional>

namespace nuvora {

QString toString(ConnectivityKind kind) {
    switch (kind) {
    case ConnectivityKind::bluetooth:
        return QStringLiteral("bluetooth");
    case ConnectivityKind::wifi:
        return QStringLiteral("wifi");
    case ConnectivityKind::ethernet:
        return QStringLiteral("ethernet");
    case ConnectivityKind::mobile:
        return QStringLiteral("mobile");
    case ConnectivityKind::none:
        return QStringLiteral("none");
    case ConnectivityKind::vpn:
        return QStringLiteral("vpn");
    case ConnectivityKind::other:
        return QStringLiteral("other");
    }
    // Reached only by a value outside the enumeration, which gives an empty string.
    return {};
}

QString toString(const QList<ConnectivityKind>& kinds) {
    QStringList names;
    for (const auto kind : kinds) {
        names << toString(kind);
    }
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

namespace {

bool hasPrefix(const QString& name, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes) {
        if (name.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// The order of the tests decides the kind, as names are more specific than types: "usb0" or
// "bnep0" may report the Ethernet type and must be matched by name before that test.
std::optional<ConnectivityKind> kindOf(const InterfaceState& info) {
    if (info.loopback || info.type == QNetworkInterface::Loopback || !info.up) {
        return std::nullopt;
    }
    // Stands before the running test, so a "tun0" that is up but not running still counts as a
    // VPN.
    if (hasPrefix(info.name, {"tun", "wg", "ppp", "tap"})) {
        return ConnectivityKind::vpn;
    }
    if (!info.running) {
        return std::nullopt;
    }
    // Either sign is enough, so "wlan0" is found by its name even where the type is unknown.
    if (info.type == QNetworkInterface::Wifi || hasPrefix(info.name, {"wl", "wireless", "ath"})) {
        return ConnectivityKind::wifi;
    }
    if (hasPrefix(info.name, {"ww", "rmnet", "usb"})) {
        return ConnectivityKind::mobile;
    }
    if (hasPrefix(info.name, {"bnep", "bt-pan"})) {
        return ConnectivityKind::bluetooth;
    }
    if (info.type == QNetworkInterface::Ethernet) {
        return ConnectivityKind::ethernet;
    }
    return ConnectivityKind::other;
}

} // namespace

QList<ConnectivityKind> connectivityKinds(const QList<InterfaceState>& interfaces) {
    QList<ConnectivityKind> kinds;
    for (const auto& info : interfaces) {
        const auto kind = kindOf(info);
        // The first appearance fixes a kind's place: wlan0, eth0 and wlan1, all running, give
        // wifi, ethernet.
        if (kind && !kinds.contains(*kind)) {
            kinds << *kind;
        }
    }
    // Keeps the list from being empty, and `none` from standing beside another kind.
    if (kinds.isEmpty()) {
        kinds << ConnectivityKind::none;
    }
    return kinds;
}

QList<InterfaceState> InterfaceConnectivity::systemInterfaces() {
    QList<InterfaceState> out;
    for (const auto& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        out << InterfaceState{.name = iface.name(),
                              .humanReadableName = iface.humanReadableName(),
                              .type = iface.type(),
                              .up = flags.testFlag(QNetworkInterface::IsUp),
                              .running = flags.testFlag(QNetworkInterface::IsRunning),
                              .loopback = flags.testFlag(QNetworkInterface::IsLoopBack)};
    }
    return out;
}

InterfaceConnectivity::InterfaceConnectivity(QObject* parent)
    : InterfaceConnectivity(Options{}, parent) {}

InterfaceConnectivity::InterfaceConnectivity(Options options, QObject* parent)
    : Connectivity(parent)
    , _options(std::move(options)) {
    if (!_options.list) {
        _options.list = &InterfaceConnectivity::systemInterfaces;
    }
    Clock& clock = _options.clock ? *_options.clock : systemClock();
    // Read before the timer starts, so kinds() is valid at once. This first reading emits no
    // signal.
    _kinds = connectivityKinds(_options.list());
    // The callback's bare `this` is sound because the monitor owns the handle, and destroying the
    // handle stops the timer.
    _timer = clock.startTimer(_options.interval, true, [this] { refresh(); });
}

void InterfaceConnectivity::refresh() {
    auto kinds = connectivityKinds(_options.list());
    // The comparison includes the order, so the same kinds listed in another order count as a
    // change.
    if (kinds == _kinds) {
        return;
    }
    // Stored before the signal, so a slot that calls kinds() sees the new list.
    _kinds = std::move(kinds);
    emit kindsChanged(_kinds);
}

} // namespace nuvora
