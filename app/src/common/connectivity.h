#pragma once

#include "common/clock.h"

#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace nuvora {

// The kinds of connection the machine has; `none` alone when it has none.
enum class ConnectivityKind { bluetooth, wifi, ethernet, mobile, none, vpn, other };

QString toString(ConnectivityKind kind);
// "[wifi, vpn]", the form the launcher logs.
QString toString(const QList<ConnectivityKind>& kinds);

// What the kinds are read from: one network interface.
struct InterfaceState {
    QString name; // the system's name ("eth0", "wg0"; an adapter name on Windows)
    QString humanReadableName;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    bool up = false;
    bool running = false;
    bool loopback = false;
};

// The kinds of a set of interfaces, each once, in enumeration order. A VPN link
// is an up interface named tun*, wg*, ppp* or tap*; other kinds count only when
// the interface is up and running; loopback never counts.
QList<ConnectivityKind> connectivityKinds(const QList<InterfaceState>& interfaces);

// The connectivity monitor: the current kinds and their changes.
class Connectivity : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Connectivity)

public:
    using QObject::QObject;
    // The kinds now; never empty.
    virtual QList<ConnectivityKind> kinds() const = 0;

signals:
    // Each change of the kinds, with the new list.
    void kindsChanged(const QList<nuvora::ConnectivityKind>& kinds);
};

// The monitor over the machine's network interfaces, read again on a timer.
class InterfaceConnectivity final : public Connectivity {
    Q_OBJECT

public:
    struct Options {
        std::function<QList<InterfaceState>()> list; // empty: QNetworkInterface::allInterfaces
        Clock* clock = nullptr;                      // empty: the system clock
        std::chrono::milliseconds interval{2000};
    };

    explicit InterfaceConnectivity(QObject* parent = nullptr);
    explicit InterfaceConnectivity(Options options, QObject* parent = nullptr);

    QList<ConnectivityKind> kinds() const override { return _kinds; }
    // Reads the interfaces now (the timer does it by itself).
    void refresh();

    static QList<InterfaceState> systemInterfaces();

private:
    Options _options;
    QList<ConnectivityKind> _kinds;
    std::unique_ptr<ClockTimer> _timer;
};

} // namespace nuvora
