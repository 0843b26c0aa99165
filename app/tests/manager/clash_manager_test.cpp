#include "manager/clash_manager.h"

#include "controller/controller_fixture.h"

#include "support/env_var.h"

#include <QCoreApplication>

#include <memory>

namespace nuvora::test {
namespace {

// One select group over two proxies and an inline proxy provider of two.
Json engineConfig() {
    return Json::parse(R"({
        "proxies": [{"name": "up", "type": "socks5", "server": "127.0.0.1", "port": 1080},
                    {"name": "far", "type": "socks5", "server": "127.0.0.1", "port": 1081}],
        "proxy-providers": {"bundle": {"type": "inline", "payload": [
            {"name": "b1", "type": "socks5", "server": "127.0.0.1", "port": 1082},
            {"name": "b2", "type": "socks5", "server": "127.0.0.1", "port": 1083}]}},
        "proxy-groups": [{"name": "0Proxy", "type": "select", "proxies": ["up", "far"]}],
        "rule": ["MATCH,0Proxy"]})");
}

Json delayPush(const QString& name, int value) {
    return Json{{"type", "delay"},
                {"data", {{"name", name.toStdString()}, {"url", "http://127.0.0.1:9/t"}, {"value", value}}}};
}

Json loadedPush(const char* name) {
    return Json{{"type", "loaded"}, {"data", name}};
}

class ClashManagerTest : public ControllerTest {
protected:
    std::unique_ptr<ClashManager> manager;

    void TearDown() override {
        manager.reset();
        ControllerTest::TearDown();
    }

    // The delay-driven refresh waits 300 ms instead of 5 s.
    void makeManager() {
        manager = std::make_unique<ClashManager>(
            container, *controller,
            ClashManager::Dependencies{[this]() -> ClashCore& { return *core; },
                                       [this]() -> Debouncer& { return debouncer; }, &messages},
            ClashManager::Settings{300ms});
    }
    void setUpEngine(Json config) {
        SetupParams params;
        params.config = std::move(config);
        ASSERT_EQ(runTask(core->setupConfig(params)), QString());
    }
    void updateAppSetting(const std::function<void(AppSettingProps&)>& change) {
        auto setting = container.hold(appSettingProvider);
        AppSettingProps next = setting->value();
        change(next);
        setting->set(next);
    }
    void useMode(Mode mode) {
        container.hold(patchClashConfigProvider)->updateState([mode](const ClashConfig& patch) {
            ClashConfig next = patch;
            next.mode = mode;
            return next;
        });
    }
    // Lets queued work (flushes, dispatches, timers) run for `duration`.
    static void wait(std::chrono::milliseconds duration) {
        spinUntil([] { return false; }, duration);
    }
};

TEST_F(ClashManagerTest, ABurstOfDelayResultsRecordsEachButRefreshesTheGroupsOnce) {
    startEngine();
    setUpEngine(engineConfig());
    makeManager();
    int refreshes = 0;
    Subscription onGroups =
        container.listen(groupsProvider, [&](const QList<Group>*, const QList<Group>&) { ++refreshes; });

    messages.add(delayPush(QStringLiteral("up"), 120));
    wait(100ms);
    messages.add(delayPush(QStringLiteral("far"), 80));
    wait(100ms);
    messages.add(delayPush(QStringLiteral("up"), 95));
    wait(100ms);
    const auto delays = state.appState().delayMap.value(QStringLiteral("http://127.0.0.1:9/t"));
    EXPECT_EQ(delays.value(QStringLiteral("up")), 95);
    EXPECT_EQ(delays.value(QStringLiteral("far")), 80);
    EXPECT_EQ(refreshes, 0) << "refreshed while results were still arriving";

    // 300 ms of quiet, then the controller's own 600 ms debounce.
    EXPECT_TRUE(spinUntil([&] { return refreshes > 0; }, 3s));
    wait(1200ms);
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(container.read(groupsProvider).isEmpty());
}

TEST_F(ClashManagerTest, EngineLogLinesGoToTheLogsAndErrorsToTheNotices) {
    startEngine(); // the engine's log starts switched off
    makeManager();
    updateAppSetting([](AppSettingProps& s) { s.openLogs = true; });

    // A provider that cannot be fetched: refused on the loopback.
    Json config = engineConfig();
    config["proxy-providers"]["remote"] = {{"type", "http"}, {"url", "http://127.0.0.1:1/sub"}};
    setUpEngine(config);
    const auto hasError = [&] {
        for (const QString& notice : notices.notices)
            if (notice.startsWith(QStringLiteral("[Provider] remote")))
                return true;
        return false;
    };
    ASSERT_TRUE(spinUntil(hasError, 10s)) << notices.notices.join(u'|').toStdString();

    bool errorLogged = false;
    bool infoLogged = false;
    for (const Log& line : state.appState().logs.list()) {
        errorLogged |=
            line.logLevel == LogLevel::error && line.payload.startsWith(QStringLiteral("[Provider] remote"));
        infoLogged |= line.logLevel == LogLevel::info;
    }
    EXPECT_TRUE(errorLogged);
    EXPECT_TRUE(infoLogged);
    // Only error lines are handed on.
    for (const QString& notice : notices.notices)
        EXPECT_TRUE(notice.startsWith(QStringLiteral("[Provider] remote"))) << notice.toStdString();
}

TEST_F(ClashManagerTest, ALoadedProviderIsReadAgainAndAGoneManagerTouchesNothing) {
    EnvVar slow("NUVORA_ENGINE_FAULT_DELAY", "getExternalProvider=400");
    startEngine();
    setUpEngine(engineConfig());
    ExternalProvider stale;
    stale.name = QStringLiteral("bundle");
    stale.type = QStringLiteral("Proxy");
    container.hold(providersProvider)->set({stale});
    const auto bundleCount = [&] { return container.read(providersProvider).value(0).count; };

    makeManager();
    messages.add(loadedPush("bundle"));
    ASSERT_TRUE(spinUntil([&] { return bundleCount() == 2; }, 3s));
    EXPECT_TRUE(debouncer.isPending(FunctionTag::updateGroups));
    wait(500ms); // the set-up's own push may have started a second read

    debouncer.cancel(FunctionTag::updateGroups);
    container.hold(providersProvider)->set({stale});
    messages.add(loadedPush("bundle"));
    messages.add(delayPush(QStringLiteral("up"), 120));
    QCoreApplication::processEvents(); // dispatched: the read is under way, the refresh pending
    ASSERT_TRUE(debouncer.isPending(FunctionTag::updateDelay));
    manager.reset();
    messages.add(loadedPush("bundle")); // arrives with nobody listening
    wait(900ms);                        // past the read's answer and the refresh's quiet time
    EXPECT_EQ(bundleCount(), 0);
    EXPECT_FALSE(debouncer.isPending(FunctionTag::updateGroups));
}

TEST_F(ClashManagerTest, SettingChangesReachTheEngine) {
    EnvVar pending("NUVORA_ENGINE_FAULT_PENDING_PUSH", "updateConfig,setState");
    startEngine(0.02);
    makeManager();

    // Two update-parameter changes within the debounce: one engine update.
    useMode(Mode::global);
    wait(200ms);
    useMode(Mode::direct);
    EXPECT_TRUE(spinUntil([&] { return pushes.count(QStringLiteral("updateConfig")) > 0; }, 3s));
    wait(1200ms);
    EXPECT_EQ(pushes.count(QStringLiteral("updateConfig")), 1);

    // The engine's state record follows the statistics-only flag, but not the
    // log switch, which is a field of the same settings record.
    updateAppSetting([](AppSettingProps& s) { s.onlyStatisticsProxy = !s.onlyStatisticsProxy; });
    EXPECT_TRUE(spinUntil([&] { return pushes.count(QStringLiteral("setState")) > 0; }, 3s));
    updateAppSetting([](AppSettingProps& s) { s.openLogs = !s.openLogs; });
    wait(300ms);
    EXPECT_EQ(pushes.count(QStringLiteral("setState")), 1);
    EXPECT_TRUE(spinUntil([&] { return !container.read(loadingProvider); }, 5s));
}

// A change of the current profile starts the profile-change handling: delays
// of the old profile are dropped and the log and connection lists begin anew.
TEST_F(ClashManagerTest, AProfileChangeStartsTheProfileChangeHandling) {
    startEngine();
    useProfile();
    controller->setDelay(Delay{QStringLiteral("up"), QStringLiteral("http://127.0.0.1:9/t"), 120});
    container.hold(logsProvider)->addLog(Log::app(QStringLiteral("before")));
    const FixedList<Log> logsBefore = state.appState().logs;
    makeManager();
    // The apply it starts ends with the provider list; nothing of it may outlive the test.
    bool providersRead = false;
    Subscription onProviders =
        container.listen(providersProvider, [&](const QList<ExternalProvider>*,
                                                const QList<ExternalProvider>&) { providersRead = true; });

    container.hold(currentProfileIdProvider)->set(QStringLiteral("other"));
    EXPECT_TRUE(spinUntil([&] { return state.appState().delayMap.isEmpty(); }, 3s));
    // Replaced by a new list, not emptied in place.
    for (const Log& line : state.appState().logs.list())
        EXPECT_NE(line.payload, QStringLiteral("before"));
    EXPECT_EQ(logsBefore.size(), 1u);
    EXPECT_TRUE(spinUntil([&] { return providersRead; }, 10s));
}

} // namespace
} // namespace nuvora::test
