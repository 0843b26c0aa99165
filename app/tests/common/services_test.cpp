#include "common/app_lifecycle.h"
#include "common/clock.h"
#include "common/connectivity.h"
#include "common/url_opener.h"

#include <gtest/gtest.h>

using namespace nuvora;
using namespace std::chrono_literals;

TEST(ManualClockTest, AdvanceFiresDueTimersInOrderAtTheirTime) {
    // The timers are created out of order on purpose, so the firing order must come from their due
    // times and not from the order of creation.
    ManualClock clock;
    const QDateTime start = clock.now();
    QStringList fired;
    // The handles live outside the callback because destroying a handle stops its timer. `nested`
    // would never fire if it were local to the lambda that starts it.
    std::unique_ptr<ClockTimer> late, nested;
    auto once =
        clock.startTimer(300ms, false, [&] { fired << QStringLiteral("once@%1").arg(clock.elapsedMs()); });
    auto every =
        clock.startTimer(200ms, true, [&] { fired << QStringLiteral("every@%1").arg(clock.elapsedMs()); });
    late = clock.startTimer(100ms, false, [&] {
        fired << QStringLiteral("late@%1").arg(clock.elapsedMs());
        // Started while firing and due within the same step: fires in it.
        nested = clock.startTimer(50ms, false,
                                  [&] { fired << QStringLiteral("nested@%1").arg(clock.elapsedMs()); });
    });
    auto dropped = clock.startTimer(250ms, false, [&] { fired << QStringLiteral("dropped"); });
    dropped.reset(); // destroying the handle stops the timer

    clock.advance(450ms);
    // Each callback sees the clock at its own due time and not at the end of the step. The nested
    // timer starts at 100 and is due 50 ms later, so it fires at 150, ahead of the repeating timer
    // at 200.
    EXPECT_EQ(fired, (QStringList{"late@100", "nested@150", "every@200", "once@300", "every@400"}));
    EXPECT_EQ(clock.elapsedMs(), 450);
    EXPECT_EQ(clock.now(), start.addMSecs(450));
    // A one-shot timer becomes inactive once it has fired, while a repeating one stays active
    // until it is stopped.
    EXPECT_FALSE(once->isActive());
    EXPECT_TRUE(every->isActive());

    every->stop();
    clock.advance(1s);
    EXPECT_EQ(fired.size(), 5);
    EXPECT_EQ(clock.activeTimers(), 0);

    // The wall clock can jump without moving timers.
    clock.setNow(start.addDays(8));
    EXPECT_EQ(clock.now(), start.addDays(8));
    // The total is 450 ms plus 1 s. Setting the wall clock eight days ahead adds nothing to it.
    EXPECT_EQ(clock.elapsedMs(), 1450);
}

TEST(UrlOpenerTest, OnlyWebAndMailLinksReachTheBackend) {
    // This backend agrees to everything and records it, so a refusal can only come from the scheme
    // check placed in front of it.
    struct Recording final : UrlOpener {
        QList<QUrl> opened;
        bool canOpen(const QUrl&) const override { return true; }
        bool open(const QUrl& url, UrlOpenMode) override {
            opened << url;
            return true;
        }
    } backend;
    QStringList log;
    SchemeCheckedUrlOpener opener(backend, [&](const QString& line) { log << line; });

    struct Case {
        const char* url;
        bool opens;
        const char* scheme; // logged on refusal
    };
    // Upper-case schemes are accepted, a web address without a host is refused despite its scheme,
    // and a link without a scheme is logged as "(none)".
    const Case cases[] = {
        {"http://example.com/help", true, ""},
        {"https://example.com/pay?token=secret", true, ""},
        {"HTTPS://EXAMPLE.COM/", true, ""},
        {"mailto:support@example.com", true, ""},
        {"clash://install-config?url=https://example.com/x", false, "clash"},
        {"file:///usr/bin/xterm", false, "file"},
        {"javascript:alert(1)", false, "javascript"},
        {"https:///no-host", false, "https"},
        {"example.com/relative", false, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Backend and log are shared by all cases, so both are cleared to let each case be judged
        // alone.
        backend.opened.clear();
        log.clear();
        const QUrl url(QString::fromLatin1(c.url));
        EXPECT_EQ(opener.canOpen(url), c.opens);
        EXPECT_EQ(opener.open(url, UrlOpenMode::externalApplication), c.opens);
        if (c.opens) {
            EXPECT_EQ(backend.opened, QList<QUrl>{url});
            EXPECT_TRUE(log.isEmpty());
        } else {
            EXPECT_TRUE(backend.opened.isEmpty());
            // canOpen() and open() have both run by now, yet one line is expected, so a refused
            // link must not be logged twice. The fatal check also guards log[0].
            ASSERT_EQ(log.size(), 1);
            // The scheme alone: never the rest of the link.
            EXPECT_TRUE(log[0].endsWith(QString::fromLatin1(c.scheme))) << log[0].toStdString();
            EXPECT_FALSE(log[0].contains(QStringLiteral("example.com")));
            EXPECT_FALSE(log[0].contains(QStringLiteral("xterm")));
        }
    }
}

// resumed: the return after at least a second away, once; the first start and
// short flickers stay silent.
TEST(AppLifecycleTest, ResumedOnlyAfterASecondAway) {
    using S = AppLifecycleState;
    struct Step {
        S state;
        std::chrono::milliseconds after; // time passed before this step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int resumed;
    };
    // Time away is measured from the moment the resumed state is left. In "away time counts from
    // leaving" neither stage lasts a second, but 600 ms inactive plus 600 ms hidden makes 1200 ms,
    // so the return is reported. In "focus flicker" the 5 s were spent in the resumed state and
    // only 300 ms away.
    const Case cases[] = {
        {"first activation", {{S::resumed, 0ms}}, 0},
        {"focus flicker", {{S::resumed, 0ms}, {S::inactive, 5s}, {S::resumed, 300ms}}, 0},
        {"inactive a second", {{S::resumed, 0ms}, {S::inactive, 0ms}, {S::resumed, 1s}}, 1},
        {"minimised and restored",
         {{S::resumed, 0ms}, {S::inactive, 0ms}, {S::hidden, 50ms}, {S::inactive, 2s}, {S::resumed, 10ms}},
         1},
        {"away time counts from leaving",
         {{S::resumed, 0ms}, {S::inactive, 0ms}, {S::hidden, 600ms}, {S::resumed, 600ms}},
         1},
        {"two returns",
         {{S::resumed, 0ms}, {S::hidden, 0ms}, {S::resumed, 3s}, {S::hidden, 0ms}, {S::resumed, 3s}},
         2},
        {"repeated state", {{S::resumed, 0ms}, {S::hidden, 0ms}, {S::resumed, 3s}, {S::resumed, 3s}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        AppLifecycle lifecycle(clock);
        int resumed = 0;
        QObject::connect(&lifecycle, &AppLifecycle::resumed, [&] { ++resumed; });
        for (const auto& step : c.steps) {
            // The clock moves before the state changes, so `after` is the time spent in the
            // previous state.
            clock.advance(step.after);
            lifecycle.setState(step.state);
        }
        EXPECT_EQ(resumed, c.resumed);
    }
}

namespace {

// Builds a non-loopback interface that by default is running and of type Ethernet, so a case that
// passes only a name shows what is derived from the name.
InterfaceState iface(const char* name, bool up, bool running = true,
                     QNetworkInterface::InterfaceType type = QNetworkInterface::Ethernet) {
    return {.name = QString::fromLatin1(name),
            .humanReadableName = {},
            .type = type,
            .up = up,
            .running = running,
            .loopback = false};
}

} // namespace

TEST(ConnectivityTest, KindsFromInterfaceNamesAndFlags) {
    using K = ConnectivityKind;
    const InterfaceState lo{.name = "lo",
                            .humanReadableName = {},
                            .type = QNetworkInterface::Loopback,
                            .up = true,
                            .running = true,
                            .loopback = true};
    struct Case {
        const char* name;
        QList<InterfaceState> interfaces;
        QList<K> kinds;
    };
    // Names can outweigh the reported type: "wlp2s0" is wifi although its type here is Ethernet.
    // "wg0" counts as a VPN without the running flag, while "eth0" without it counts as nothing.
    // Prefixes are matched from the start of the name, so "stun0" is no tunnel, and `none` appears
    // only when no other kind is found.
    const Case cases[] = {
        {"nothing but loopback", {lo}, {K::none}},
        {"ethernet", {lo, iface("enp3s0", true)}, {K::ethernet}},
        {"cable unplugged", {iface("eth0", true, false)}, {K::none}},
        {"interface down", {iface("eth0", false)}, {K::none}},
        {"wifi", {iface("wlp2s0", true)}, {K::wifi}},
        {"wifi by type", {iface("Wi-Fi", true, true, QNetworkInterface::Wifi)}, {K::wifi}},
        {"wifi and tun",
         {iface("wlan0", true), iface("tun0", true, true, QNetworkInterface::Virtual)},
         {K::wifi, K::vpn}},
        {"wireguard",
         {iface("eth0", true), iface("wg0", true, false, QNetworkInterface::Unknown)},
         {K::ethernet, K::vpn}},
        {"ppp", {iface("ppp0", true, true, QNetworkInterface::Ppp)}, {K::vpn}},
        {"tap", {iface("tap1", true, true, QNetworkInterface::Virtual)}, {K::vpn}},
        {"tun down", {iface("eth0", true), iface("tun0", false)}, {K::ethernet}},
        {"two vpns counted once", {iface("tun0", true), iface("wg1", true)}, {K::vpn}},
        {"not a tun prefix", {iface("stun0", true, true, QNetworkInterface::Virtual)}, {K::other}},
        {"mobile", {iface("wwan0", true, true, QNetworkInterface::Unknown)}, {K::mobile}},
        {"bluetooth", {iface("bnep0", true)}, {K::bluetooth}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectivityKinds(c.interfaces), c.kinds);
    }
    EXPECT_EQ(toString(QList<K>{K::wifi, K::vpn}), QStringLiteral("[wifi, vpn]"));
}

TEST(ConnectivityTest, MonitorTellsEachChangeOnce) {
    ManualClock clock;
    // The monitor's list callback captures this variable by reference, so editing it changes what
    // the next read sees.
    QList<InterfaceState> current{iface("eth0", true)};
    InterfaceConnectivity monitor({.list = [&] { return current; }, .clock = &clock, .interval = 2s});
    QList<QList<ConnectivityKind>> changed;
    QObject::connect(&monitor, &Connectivity::kindsChanged,
                     [&](const QList<ConnectivityKind>& kinds) { changed << kinds; });
    // The kinds are already known before the clock has moved, so the first interval need not pass.
    EXPECT_EQ(monitor.kinds(), QList<ConnectivityKind>{ConnectivityKind::ethernet});

    // Reads at 2 s and 4 s find the same interface and must not signal anything.
    clock.advance(5s);
    EXPECT_EQ(changed.size(), 0);

    current << iface("tun0", true);
    clock.advance(999ms); // the next read is at 6 s
    EXPECT_EQ(changed.size(), 0);
    clock.advance(1ms);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0], (QList<ConnectivityKind>{ConnectivityKind::ethernet, ConnectivityKind::vpn}));

    // The clock goes from 6 s to 16 s, which covers five reads, but only the first of them finds a
    // difference. An empty interface list is reported as `none`, not as an empty list of kinds.
    current.clear();
    clock.advance(10s);
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(monitor.kinds(), QList<ConnectivityKind>{ConnectivityKind::none});
}
