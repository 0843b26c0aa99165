// Run by hand: bench_connect [runs]
// "Connect" is the time from the request (the controller's silent apply of the
// current profile, then the start of the run) until the system proxy is
// switched on ("StartProxy" reaching the native half of the "proxy" channel,
// sent by the system-proxy wrapper once the run time is set). Paired with each
// run, the engine is given the same configuration directly through the facade
// (set-up, then the listener's start). Prints each pair and the ratio's
// min/median/max against its goal (at most 3x). With BENCH_CONNECT_STEPS set,
// also the parts: the configuration's generation alone and the engine reads
// of an apply, then per run the apply, the start and the wait for the proxy.
// Runs in a network namespace of its own, with files in a temporary home,
// never the user's.
#include "async/future.h"
#include "clash/clash_core.h"
#include "clash/clash_service.h"
#include "common/app_path.h"
#include "common/platform_channel.h"
#include "controller/app_controller.h"
#include "manager/proxy_manager.h"
#include "models/profile.h"
#include "profile_text.h"
#include "providers/app_state_providers.h"
#include "providers/settings_providers.h"
#include "state/config_generation.h"
#include "state/global_state.h"
#include "storage/kv_store.h"
#include "support/private_network.h"
#include "support/task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kProxies = 500;
constexpr int kRules = 3000;
constexpr double kGoal = 3.0;

QByteArray profileYaml() {
    QByteArray out = "mixed-port: 7890\nmode: rule\nlog-level: info\nproxies:\n";
    for (int i = 0; i < kProxies; ++i)
        out += QStringLiteral("  - {name: \"node %1\", type: socks5, server: 127.0.0.1, port: %2}\n")
                   .arg(i)
                   .arg(20000 + i)
                   .toUtf8();
    nuvora::bench::appendGroupAndRules(out, kProxies, kRules);
    return out;
}

// One clock for the whole run: the native half stamps the moment a call arrives.
QElapsedTimer& benchClock() {
    static QElapsedTimer timer;
    return timer;
}

// The native half of "proxy": answers true, keeps when the last call came and
// completes the waiting run's slot.
struct ProxyHalf {
    QString lastMethod;
    qint64 arrivedAt = 0;
    std::optional<nuvora::Completer<bool>> waiting;
    QString waitingFor;
};

QCoro::Task<nuvora::Json> answerTrue() {
    co_return true;
}

QCoro::Task<bool> arrival(ProxyHalf* half, QString method) {
    if (half->lastMethod == method)
        co_return true;
    nuvora::Completer<bool> slot;
    half->waiting = slot;
    half->waitingFor = method;
    const bool arrived = co_await nuvora::withTimeout<bool>(slot.future(), 10s, [] { return false; });
    half->waiting.reset();
    co_return arrived;
}

// The controller's connect; the time in ms, or a negative value when the
// system proxy was not switched on.
QCoro::Task<double> connectRun(nuvora::AppController* controller, nuvora::ProviderContainer* container,
                               ProxyHalf* half) {
    half->lastMethod.clear();
    const qint64 start = benchClock().nsecsElapsed();
    const bool applied = co_await controller->applyProfile(true);
    const qint64 appliedAt = benchClock().nsecsElapsed();
    co_await controller->updateStatus(true);
    const qint64 startedAt = benchClock().nsecsElapsed();
    const bool on = co_await arrival(half, QStringLiteral("StartProxy"));
    if (qEnvironmentVariableIsSet("BENCH_CONNECT_STEPS"))
        std::printf("  apply %.1f ms; after it the system proxy on at %.1f ms, the start done at %.1f ms\n",
                    double(appliedAt - start) / 1e6, double(half->arrivedAt - appliedAt) / 1e6,
                    double(startedAt - appliedAt) / 1e6);
    const double elapsed = double(half->arrivedAt - start) / 1e6;
    bool hasGroup = false;
    for (const nuvora::Group& group : container->read(nuvora::groupsProvider))
        hasGroup |= group.name == QStringLiteral("0Proxy");
    co_await controller->updateStatus(false);
    co_await arrival(half, QStringLiteral("StopProxy"));
    if (!applied || !hasGroup) {
        std::fprintf(stderr, "the apply did not give the engine the profile (applied %d, groups %d)\n",
                     int(applied), int(hasGroup));
        co_return -1.0;
    }
    co_return on ? elapsed : -1;
}

QCoro::Task<double> engineRun(nuvora::ClashCore* core, nuvora::SetupParams params) {
    const qint64 start = benchClock().nsecsElapsed();
    const QString error = co_await core->setupConfig(std::move(params));
    co_await core->startListener();
    const double elapsed = double(benchClock().nsecsElapsed() - start) / 1e6;
    co_await core->stopListener();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "the engine refused the configuration: %s\n", qPrintable(error));
        co_return -1.0;
    }
    co_return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    if (!nuvora::test::enterPrivateNetwork()) // the mixed port and the helper's port stay ours
        return 1;
    QTemporaryDir home;
    nuvora::bench::useHome(home.path());
    QCoreApplication app(argc, argv);
    if (!nuvora::bench::nameApplication())
        return 1;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    benchClock().start();

    ProxyHalf half;
    nuvora::channelRegistry().setNativeHandler(QStringLiteral("proxy"), [&half](nuvora::MethodCall call) {
        half.lastMethod = call.method;
        half.arrivedAt = benchClock().nsecsElapsed();
        if (half.waiting && half.waitingFor == call.method)
            half.waiting->complete(true);
        return answerTrue();
    });

    // The process-wide engine link, as the client has it: the engine next to this program.
    nuvora::ClashService& service = nuvora::clashService();
    nuvora::ClashCore& core = nuvora::clashCore();
    if (!nuvora::test::spinUntil([&] { return service.isConnected(); }, 10s) ||
        !nuvora::test::runTask(core.init(false, 6), 20s)) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }

    const QString id = QStringLiteral("bench");
    const QString path = nuvora::bench::writeProfile(id, profileYaml());
    if (path.isEmpty())
        return 1;

    nuvora::ProviderContainer container; // over the process-wide state
    container.hold(nuvora::profilesProvider)->setProfile(nuvora::Profile::normal({.id = id}));
    container.hold(nuvora::currentProfileIdProvider)->set(id);
    nuvora::AppController controller(container);
    nuvora::globalState().setAppController(&controller);
    nuvora::ProxyManager proxyManager(container);

    // The baseline's configuration: the same profile and patch, generated once.
    nuvora::KvStore encrypted(home.path() + QStringLiteral("/mmkv"), QStringLiteral("encrypted_kv"),
                              QStringLiteral("0123456789abcdef"));
    nuvora::ConfigGeneration generation(nuvora::ConfigGeneration::Dependencies{
        []() -> const nuvora::Config& { return nuvora::globalState().config(); },
        [&core]() -> nuvora::ClashCore& { return core; },
        []() -> const nuvora::AppPath& { return nuvora::appPath(); },
        [&encrypted]() -> nuvora::KvStore& { return encrypted; },
    });
    const nuvora::SetupParams params = nuvora::test::runTask(
        generation.getSetupParams(nuvora::globalState().config().patchClashConfig), 30s);

    int status = 0;
    // Warm-up of both.
    const double warmEngine = nuvora::test::runTask(engineRun(&core, params), 30s);
    const double warmConnect = nuvora::test::runTask(connectRun(&controller, &container, &half), 60s);
    if (warmEngine < 0 || warmConnect < 0) {
        std::fprintf(stderr, "connect could not be measured: the system proxy was not switched on\n");
        status = 1;
    } else {
        if (qEnvironmentVariableIsSet("BENCH_CONNECT_STEPS")) {
            for (int i = 0; i < 3; ++i) {
                qint64 at = benchClock().nsecsElapsed();
                nuvora::test::runTask(
                    generation.getSetupParams(nuvora::globalState().config().patchClashConfig), 30s);
                const double generate = double(benchClock().nsecsElapsed() - at) / 1e6;
                at = benchClock().nsecsElapsed();
                nuvora::test::runTask(core.requestGc(), 30s);
                const double gc = double(benchClock().nsecsElapsed() - at) / 1e6;
                at = benchClock().nsecsElapsed();
                nuvora::test::runTask(core.getProxiesGroups(), 30s);
                const double groups = double(benchClock().nsecsElapsed() - at) / 1e6;
                at = benchClock().nsecsElapsed();
                nuvora::test::runTask(core.getExternalProviders(), 30s);
                const double providers = double(benchClock().nsecsElapsed() - at) / 1e6;
                std::printf("  generation %.1f ms, gc %.1f ms, groups %.1f ms, providers %.1f ms\n", generate,
                            gc, groups, providers);
            }
        }
        // Unchanged: connecting again to the profile of the last apply (the
        // generation keeps the engine's reading of an unchanged file). Written:
        // the profile file was written since (as a node's configuration is on
        // each push), so the engine reads it again.
        for (const bool written : {false, true}) {
            std::vector<double> ratios;
            for (int i = 0; i < runs && status == 0; ++i) {
                const double direct = nuvora::test::runTask(engineRun(&core, params), 30s);
                if (written)
                    nuvora::bench::markChanged(path);
                const double connect = nuvora::test::runTask(connectRun(&controller, &container, &half), 60s);
                if (direct < 0 || connect < 0) {
                    status = 1;
                    break;
                }
                ratios.push_back(connect / direct);
                std::printf("run %d (%s): connect %.1f ms, engine set-up and listener %.1f ms, ratio %.2fx\n",
                            i + 1, written ? "written" : "unchanged", connect, direct, connect / direct);
            }
            if (status != 0)
                break;
            std::sort(ratios.begin(), ratios.end());
            std::printf("%d proxies, %d rules, profile %s\n", kProxies, kRules,
                        written ? "written before each connect" : "unchanged since the last apply");
            std::printf(
                "ratio connect / engine: min %.2fx, median %.2fx, max %.2fx (goal: at most %.0fx) %s\n",
                ratios.front(), ratios[ratios.size() / 2], ratios.back(), kGoal,
                ratios[ratios.size() / 2] <= kGoal ? "MET" : "NOT MET");
        }
    }
    nuvora::globalState().setAppController(nullptr);
    nuvora::test::runTask(service.shutdown(), 10s);
    return status;
}
