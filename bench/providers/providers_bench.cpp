// Run by hand: bench_providers [runs]
// Assigns through mirrors (the TUN flag, the log list by a bounded append, the
// loading flag), each assignment written back into the application state,
// with a full state (1,000 logs and connections, 500 groups of 20 proxies,
// 2,000 delays) and with an empty one, in paired runs; prints each pair and
// the ratio's min/median/max against its goal (at most 1.5x). A write-back
// copies one record, never its lists, so the size of the state must not show.
#include "providers/app_state_providers.h"
#include "state/global_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace nuvora;

constexpr int kAssignments = 30000;
constexpr double kGoal = 1.5;

AppState fullState() {
    AppState state = AppState::initial(10, Brightness::light);
    for (int i = 0; i < AppState::kLogsMaxLength; ++i)
        state.logs.add(Log::app(QStringLiteral("log line %1").arg(i)));
    for (int i = 0; i < AppState::kRequestsMaxLength; ++i) {
        TrackerInfo info;
        info.id = QStringLiteral("connection-%1").arg(i);
        state.requests.add(info);
    }
    for (int g = 0; g < 500; ++g) {
        Group group;
        group.name = QStringLiteral("Group %1").arg(g);
        for (int p = 0; p < 20; ++p)
            group.all.push_back(
                Proxy{QStringLiteral("Proxy %1-%2").arg(g).arg(p), QStringLiteral("Shadowsocks"), {}});
        state.groups.push_back(group);
    }
    for (int d = 0; d < 2000; ++d)
        state.delayMap[QStringLiteral("https://cp.test/generate_204")][QStringLiteral("Proxy %1").arg(d)] =
            d % 300;
    return state;
}

// Milliseconds for kAssignments assignments through live mirrors over `initial`.
double mirrorRun(const AppState& initial) {
    GlobalState state{GlobalState::Dependencies{}};
    StateMirrorAccess::writeAppState(state, initial);
    ProviderContainer container{ProviderContainer::Dependencies{&state, {}}};
    auto tun = container.hold(realTunEnableProvider);
    auto logs = container.hold(logsProvider);
    auto loading = container.hold(loadingProvider);
    int heard = 0;
    Subscription s = tun->listen([&](const bool*, const bool&) { ++heard; });
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kAssignments; ++i) {
        switch (i % 3) {
        case 0:
            tun->set(i % 2 == 0);
            break;
        case 1:
            logs->addLog(Log{LogLevel::info, QStringLiteral("line"), QStringLiteral("2024-01-01 00:00:00")});
            break;
        default:
            loading->set(i % 2 == 0);
        }
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (heard == 0 || !(state.appState().logs == logs->value())) {
        std::fprintf(stderr, "the mirrors did not write back\n");
        std::exit(1);
    }
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const AppState full = fullState();
    const AppState empty = AppState::initial(10, Brightness::light);
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
        // Alternate which goes first, so a warm cache favours neither.
        double fullMs = 0;
        double emptyMs = 0;
        if (run % 2 == 0) {
            fullMs = mirrorRun(full);
            emptyMs = mirrorRun(empty);
        } else {
            emptyMs = mirrorRun(empty);
            fullMs = mirrorRun(full);
        }
        ratios.push_back(fullMs / emptyMs);
        std::printf(
            "run %d: %d assignments through mirrors: full state %.2f ms, empty state %.2f ms, ratio %.2fx\n",
            run + 1, kAssignments, fullMs, emptyMs, ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    std::printf(
        "ratio full / empty application state over %d runs: min %.2fx, median %.2fx, max %.2fx (goal: at "
        "most %.1fx) %s\n",
        runs, ratios.front(), median, ratios.back(), kGoal, median <= kGoal ? "MET" : "NOT MET");
    return 0;
}
