/*
 * Checks how the controller picks proxies, refreshes groups, debounces engine updates and guards
 * running tasks. The engine tests mostly load a small configuration and compare two records of a
 * choice: the one stored in the current profile's selectedMap and the live one in the engine,
 * which may differ. Automatic selection decides by the stored one. Two tests set an environment
 * variable, before the engine starts, to leave a kind of request unanswered. The last tests start
 * no engine and watch the busy flag, notices and delays.
 */
#include "controller_fixture.h"

#include "support/env_var.h"

#include <vector>

namespace nuvora::test {
namespace {

// Groups "0Proxy" and "GLOBAL"; in "GLOBAL" a member with characters before
// "0Proxy" comes before the group "0Proxy" itself.
Json serviceConfig() {
    return Json::parse(R"({
        "proxies": [{"name": "up", "type": "socks5", "server": "127.0.0.1", "port": 1080},
                    {"name": "far", "type": "socks5", "server": "127.0.0.1", "port": 1081},
                    {"name": "hk-0Proxy", "type": "socks5", "server": "127.0.0.1", "port": 1082}],
        "proxy-groups": [{"name": "0Proxy", "type": "select", "proxies": ["up", "DIRECT"]},
                         {"name": "GLOBAL", "type": "select", "proxies": ["DIRECT", "far", "hk-0Proxy", "0Proxy"]}],
        "rule": ["MATCH,0Proxy"]})");
}

// Neither a group "0Proxy" nor any member ending in "0Proxy".
Json plainConfig() {
    return Json::parse(R"({
        "proxies": [{"name": "up", "type": "socks5", "server": "127.0.0.1", "port": 1080}],
        "proxy-groups": [{"name": "GLOBAL", "type": "select", "proxies": ["DIRECT", "up"]}],
        "rule": ["MATCH,DIRECT"]})");
}

class AppControllerEngineTest : public ControllerTest {
protected:
    // An empty answer means success. On failure ASSERT_EQ leaves only this helper, so the test
    // body would still go on.
    void setUpEngine(Json config) {
        SetupParams params;
        params.config = std::move(config);
        ASSERT_EQ(runTask(core->setupConfig(params)), QString());
    }
    // The engine's live choice in `groupName`.
    std::optional<QString> engineChoice(const QString& groupName) {
        // Asks the engine each time instead of reading groupsProvider. The result is empty when no
        // group has that name.
        for (const Group& group : runTask(core->getProxiesGroups()))
            if (group.name == groupName)
                return group.now;
        return std::nullopt;
    }
    void engineSelects(const QString& groupName, const QString& proxyName) {
        ASSERT_EQ(runTask(core->changeProxy(ChangeProxyParams{groupName, proxyName})), QString());
    }
    void useMode(Mode mode) {
        // Works on a copy with just the mode replaced, so the other settings stay as they are.
        container.hold(patchClashConfigProvider)->updateState([mode](const ClashConfig& patch) {
            ClashConfig next = patch;
            next.mode = mode;
            return next;
        });
    }
};

TEST_F(AppControllerEngineTest, RuleModeChoosesTheServiceGroupsFirstMemberAgainstTheStoredChoice) {
    startEngine();
    setUpEngine(serviceConfig());
    useProfile();
    // Starts from the second member, so that a switch to up is visible in the engine.
    engineSelects(QStringLiteral("0Proxy"), QStringLiteral("DIRECT"));

    EXPECT_TRUE(runTask(controller->autoChangeRuleProxy()));
    EXPECT_EQ(currentProfile()->selectedMap.value(QStringLiteral("0Proxy")), QStringLiteral("up"));
    EXPECT_EQ(engineChoice(QStringLiteral("0Proxy")), QStringLiteral("up"));
    // The logged current node is null twice, although the engine has DIRECT live: it comes from
    // the profile, which has no choice yet.
    EXPECT_TRUE(logText().contains(QStringLiteral("当前节点 [null,null]"))) << logText().toStdString();

    // The stored choice already is the first member: nothing is sent, even
    // though the engine's live choice differs.
    engineSelects(QStringLiteral("0Proxy"), QStringLiteral("DIRECT"));
    EXPECT_TRUE(runTask(controller->autoChangeRuleProxy()));
    EXPECT_EQ(engineChoice(QStringLiteral("0Proxy")), QStringLiteral("DIRECT"));
    EXPECT_TRUE(logText().contains(QStringLiteral("当前proxy已经是up，无需切换")));
}

TEST_F(AppControllerEngineTest, GlobalModeMakesGlobalCurrentAndChoosesTheFirstServiceMember) {
    startEngine();
    setUpEngine(serviceConfig());
    useProfile();
    useMode(Mode::global);

    controller->autoSelectProxy();
    // autoSelectProxy() is not awaited, so its result is polled for. Of DIRECT, far, hk-0Proxy and
    // 0Proxy, the third is the first whose name ends in 0Proxy.
    ASSERT_TRUE(spinUntil([&] {
        return currentProfile()->selectedMap.value(QStringLiteral("GLOBAL")) == QStringLiteral("hk-0Proxy");
    }));
    EXPECT_EQ(currentProfile()->currentGroupName, QStringLiteral("GLOBAL"));
    EXPECT_TRUE(
        spinUntil([&] { return engineChoice(QStringLiteral("GLOBAL")) == QStringLiteral("hk-0Proxy"); }));

    // "GLOBAL" selecting exactly "0Proxy" answers true without a refresh.
    controller->updateCurrentSelectedMap(QStringLiteral("GLOBAL"), QStringLiteral("0Proxy"));
    // A refresh would replace the list with the engine's groups, so a surviving sentinel shows
    // that none took place.
    Group sentinel;
    sentinel.name = QStringLiteral("sentinel");
    container.hold(groupsProvider)->set({sentinel});
    EXPECT_TRUE(runTask(controller->autoChangeGlobalProxy()));
    ASSERT_EQ(container.read(groupsProvider).size(), 1);
    EXPECT_EQ(container.read(groupsProvider).front().name, QStringLiteral("sentinel"));
    EXPECT_EQ(engineChoice(QStringLiteral("GLOBAL")), QStringLiteral("hk-0Proxy"));
    EXPECT_TRUE(logText().contains(QStringLiteral("当前proxy已经是0Proxy，无需切换")));

    // Another current group is never switched automatically.
    controller->updateCurrentGroupName(QStringLiteral("0Proxy"));
    EXPECT_FALSE(runTask(controller->autoChangeGlobalProxy()));
    EXPECT_TRUE(logText().contains(QStringLiteral("当前节点不是全局节点，无法自动切换")));
}

TEST_F(AppControllerEngineTest, WithoutServiceProxyOrProfileNothingIsChosen) {
    startEngine();
    setUpEngine(plainConfig());

    EXPECT_FALSE(runTask(controller->autoChangeRuleProxy()));
    EXPECT_FALSE(runTask(controller->autoChangeGlobalProxy()));
    EXPECT_TRUE(logText().contains(QStringLiteral("当前节点为空")));

    // With a profile in use the search gets further and fails for want of a matching group or
    // member; the stored and live choices must stay as they were.
    useProfile({}, QStringLiteral("GLOBAL"));
    EXPECT_FALSE(runTask(controller->autoChangeRuleProxy()));
    EXPECT_TRUE(logText().contains(QStringLiteral("未找到proxy:null")));
    EXPECT_FALSE(runTask(controller->autoChangeGlobalProxy()));
    EXPECT_TRUE(logText().contains(QStringLiteral("未找到0Proxy")));
    EXPECT_TRUE(currentProfile()->selectedMap.isEmpty());
    EXPECT_EQ(engineChoice(QStringLiteral("GLOBAL")), QStringLiteral("DIRECT"));
}

TEST_F(AppControllerEngineTest, AnEngineWithoutGroupsIsAskedThreeTimesInARow) {
    EnvVar pending("NUVORA_ENGINE_FAULT_PENDING_PUSH", "getProxies");
    startEngine(0.02); // a getProxies answer is given up after 100 ms
    Group stale;
    stale.name = QStringLiteral("stale");
    // A list left from earlier must be emptied when the engine gives no groups, not kept.
    container.hold(groupsProvider)->set({stale});

    runTask(controller->updateGroups());
    EXPECT_TRUE(container.read(groupsProvider).isEmpty());
    // A predicate that stays false makes this a plain 300 ms wait, three times as long as one
    // answer is waited for.
    spinUntil([] { return false; }, 300ms); // a fourth request would arrive by now
    EXPECT_EQ(pushes.count(QStringLiteral("getProxies")), 3) << pushes.payloads.join(u'|').toStdString();

    useProfile();
    EXPECT_FALSE(runTask(controller->autoChangeRuleProxy()));
    EXPECT_TRUE(logText().contains(QStringLiteral("未找到proxy:null")));
}

TEST_F(AppControllerEngineTest, TwoModeChangesWithinTheDebounceSendOneUpdate) {
    EnvVar pending("NUVORA_ENGINE_FAULT_PENDING_PUSH", "updateConfig");
    startEngine(0.02);
    useProfile({{QStringLiteral("0Proxy"), QStringLiteral("up")}});
    // What the engine-configuration wrapper does on an update-parameter change.
    Subscription onParams =
        container.listen(updateParamsProvider, [this](const UpdateParams*, const UpdateParams&) {
            controller->updateClashConfigDebounce();
        });
    // Counts profile changes: the first mode change sets the group to GLOBAL, the second finds it
    // set already, so one is expected.
    int profileChanges = 0;
    Subscription onProfiles = container.listen(
        profilesProvider, [&](const QList<Profile>*, const QList<Profile>&) { ++profileChanges; });

    controller->changeMode(Mode::global);
    spinUntil([] { return false; }, 300ms);
    controller->changeMode(Mode::direct);
    EXPECT_TRUE(spinUntil([&] { return pushes.count(QStringLiteral("updateConfig")) > 0; }, 3s));
    // Leaves time for a second update to arrive, had the two calls not been merged into one.
    spinUntil([] { return false; }, 1200ms);
    EXPECT_EQ(pushes.count(QStringLiteral("updateConfig")), 1);

    EXPECT_EQ(container.read(patchClashConfigProvider).mode, Mode::direct);
    EXPECT_EQ(currentProfile()->currentGroupName, QStringLiteral("GLOBAL"));
    // No proxy is chosen by a mode change.
    EXPECT_EQ(currentProfile()->selectedMap, (QMap<QString, QString>{{"0Proxy", "up"}}));
    EXPECT_EQ(profileChanges, 1);
    // The same mode again, with the group already "GLOBAL", stores nothing new.
    controller->changeMode(Mode::direct);
    EXPECT_EQ(profileChanges, 1);
    // The update still waits for its answer; nothing of it may outlive the test.
    EXPECT_TRUE(spinUntil([&] { return !container.read(loadingProvider); }, 5s));
}

// The co_return is not reached but makes this a coroutine, so the exception comes out when the
// task is awaited and not from the call itself.
QCoro::Task<int> failing() {
    throw Error("boom");
    co_return 0;
}

// Notes the busy flag as a nested task sees it. The coroutine keeps copies of the pointers, so
// both objects must outlive the task.
QCoro::Task<> inner(std::vector<bool>* seen, ProviderContainer* container) {
    seen->push_back(container->read(loadingProvider));
    co_return;
}

// Records the flag before the nested run, whether that run succeeded, and the flag after it. The 7
// lets the caller check that a result passes through safeRun.
QCoro::Task<int> outer(AppController* controller, std::vector<bool>* seen) {
    ProviderContainer* container = &controller->ref();
    seen->push_back(container->read(loadingProvider));
    const bool ran = co_await controller->safeRun<void>([seen, container] { return inner(seen, container); });
    seen->push_back(ran);
    seen->push_back(container->read(loadingProvider)); // the inner run turned it off
    co_return 7;
}

TEST_F(ControllerTest, SafeRunHoldsTheBusyFlagAndHandsFailuresToTheNotices) {
    std::vector<bool> told;
    Subscription onLoading =
        container.listen(loadingProvider, [&](const bool*, const bool& next) { told.push_back(next); });

    std::vector<bool> seen;
    AppController* self = controller.get();
    EXPECT_EQ(runTask(controller->safeRun<int>([self, &seen] { return outer(self, &seen); })), 7);
    // In order: busy in outer, busy in inner, nested run succeeded, no longer busy. The flag is a
    // plain on and off, not a count of running tasks.
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true, false}));
    // Listeners hear of real changes: the nested run sets true over true and the outer one ends
    // with false over false, and neither is reported.
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    EXPECT_TRUE(notices.notices.isEmpty());

    // A thrown Error becomes an empty result, a notice with its text and a printed line, and the
    // flag is turned off again.
    EXPECT_EQ(runTask(controller->safeRun<int>(&failing)), std::nullopt);
    EXPECT_EQ(notices.notices, QStringList{QStringLiteral("boom")});
    EXPECT_TRUE(printed.contains(QStringLiteral("[APP] boom"))) << printed.join(u'|').toStdString();
    EXPECT_FALSE(container.read(loadingProvider));

    // Shutting down: the task does not run and nothing is shown.
    controller->setMounted(false);
    seen.clear();
    EXPECT_EQ(runTask(controller->safeRun<int>([self, &seen] { return outer(self, &seen); })), std::nullopt);
    EXPECT_EQ(runTask(controller->safeRun<int>(&failing)), std::nullopt);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(notices.notices.size(), 1);
    EXPECT_FALSE(container.read(loadingProvider));
}

// The outer key is the test URL, the inner one the proxy name. The third call overwrites 120 with
// 95 under its URL and leaves the 80 of the other URL alone.
TEST_F(ControllerTest, DelaysAreRecordedPerTestUrlAndProxy) {
    controller->setDelay(Delay{QStringLiteral("up"), QStringLiteral("http://127.0.0.1:9/t"), 120});
    controller->setDelay(Delay{QStringLiteral("up"), QStringLiteral("http://127.0.0.1:9/u"), 80});
    controller->setDelay(Delay{QStringLiteral("up"), QStringLiteral("http://127.0.0.1:9/t"), 95});
    const DelayMap& delays = state.appState().delayMap;
    EXPECT_EQ(delays.value(QStringLiteral("http://127.0.0.1:9/t")).value(QStringLiteral("up")), 95);
    EXPECT_EQ(delays.value(QStringLiteral("http://127.0.0.1:9/u")).value(QStringLiteral("up")), 80);
}

} // namespace
} // namespace nuvora::test
