// Profiles, the configuration apply and the run, against the real engine
// program, real profile files, a loopback subscription server and stand-in
// systemctl and pkexec commands.
#include "controller_fixture.h"
#include "recording_shell.h"

#include "clash/clash_handler_interface.h"
#include "common/app_path.h"
#include "support/env_var.h"
#include "support/loopback_http.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

namespace nuvora::test {
namespace {

// One group "0Proxy" named after the profile, so the engine's groups show
// which profile it runs.
QByteArray profileText(const QString& group) {
    // The rule sends everything to "0Proxy", whose first member is "up", the choice the switching
    // tests wait for. The name put in for %1 is that of the second group, so profileText("ga")
    // gives an engine with the groups "0Proxy" and "ga".
    return QStringLiteral("proxies:\n"
                          "  - {name: up, type: socks5, server: 127.0.0.1, port: 1080}\n"
                          "proxy-groups:\n"
                          "  - {name: 0Proxy, type: select, proxies: [up, DIRECT]}\n"
                          "  - {name: %1, type: select, proxies: [DIRECT]}\n"
                          "rules:\n"
                          "  - MATCH,0Proxy\n")
        .arg(group)
        .toUtf8();
}

// Valid YAML that the engine refuses as a configuration.
const QByteArray refusedText = "proxies: 5\n";

// Makes the parent folders first, so tests can name paths in folders that don't exist yet. A
// failed open returns from this helper alone, with the test marked as failed but still going on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    // The bytes reach the disk at the latest when `file` is destroyed at the end of this function,
    // so callers can use the file at once.
    file.write(bytes);
}

QString profilePath(const QString& id) {
    return appPath().getProfilePath(id).data.value();
}

class ProfilesTest : public ControllerTest {
protected:
    // The controller gets a plain pointer to this member, which is destroyed before the base
    // class's members. That works because TearDown resets the controller while the toaster still
    // lives.
    RecordingToaster toaster;

    // The base set-up has to come first: it creates the controller that gets its shell here.
    void SetUp() override {
        ControllerTest::SetUp();
        // The profiles folder outlives a test (the paths are process-wide).
        QDir(appPath().profilesPath()).removeRecursively();
        // Of the six shell parts just the toaster is given; the tests read back its `toasts` to
        // see what a switch told the user.
        controller->setShell(Shell{nullptr, nullptr, &toaster, nullptr, nullptr, nullptr});
    }
    void TearDown() override {
        // Nothing started by a test may still run when the controller goes.
        EXPECT_TRUE(spinUntil([&] { return !debouncer.isPending(FunctionTag::applyProfile); }, 3s));
        // The check above covers the debounced apply that still waits for its time. This spin
        // gives tasks that have already started, and that nobody awaits, time to finish before the
        // base class resets the controller.
        spin(300ms);
        ControllerTest::TearDown();
    }

    // A profile with its file, added to the list.
    Profile storeProfile(const QString& id, const QByteArray& text, const QString& url = {}) {
        // The file is written before the profile enters the list, so whoever reacts to the list
        // finds the file in place.
        writeFile(profilePath(id), text);
        Profile profile = Profile::normal({.id = id, .url = url});
        container.hold(profilesProvider)->setProfile(profile);
        return profile;
    }
    // Sets the id and nothing more: the engine keeps its old configuration until a test applies or
    // switches, unless it listens through `applyOnProfileChange`.
    void makeCurrent(const QString& id) { container.hold(currentProfileIdProvider)->set(id); }
    std::optional<QString> currentId() { return container.read(currentProfileIdProvider); }
    // A run counts as on for as long as the run time provider holds a value.
    bool running() { return container.read(runTimeProvider).has_value(); }
    void startRun() {
        runTask(controller->updateStatus(true));
        ASSERT_TRUE(spinUntil([&] { return running(); }, 3s));
    }
    // Asks the engine itself rather than the providers, so the answer shows what was really
    // applied. It runs a whole engine call, with the event loop turning meanwhile.
    bool engineHasGroup(const QString& name) {
        for (const Group& group : runTask(core->getProxiesGroups()))
            if (group.name == name)
                return true;
        return false;
    }
    // Gives a copy, so changing it has no effect until it goes back through `setProfile`. Many
    // tests dereference the result directly, which needs the id to be in the list.
    std::optional<Profile> profileOf(const QString& id) {
        for (const Profile& profile : container.read(profilesProvider))
            if (profile.id == id)
                return profile;
        return std::nullopt;
    }
    // What the engine-configuration wrapper does when the current id changes.
    Subscription applyOnProfileChange() {
        return container.listen(currentProfileIdProvider,
                                [this](const std::optional<QString>*, const std::optional<QString>&) {
                                    // Nobody awaits this apply. A switch made while the listener
                                    // is active therefore leads to two applies, its own and this
                                    // one.
                                    controller->handleChangeProfile();
                                });
    }
};

// Switching

TEST_F(ProfilesTest, ARunningSwitchStopsAppliesRestartsAndTheSameIdThenChangesNothing) {
    // The run starts on "a" with its configuration applied. Finding "gb" and no "ga" after the
    // switch then shows that the engine's configuration was replaced, not just the current id.
    startEngine();
    storeProfile(QStringLiteral("a"), profileText(QStringLiteral("ga")));
    storeProfile(QStringLiteral("b"), profileText(QStringLiteral("gb")));
    makeCurrent(QStringLiteral("a"));
    ASSERT_TRUE(runTask(controller->applyProfile(true)));
    startRun();

    EXPECT_TRUE(runTask(controller->switchProfile(QStringLiteral("b")), 10s));
    // The exact list matters: "switching node" and then "node switched", with no timeout message
    // between them, since profile "b" is in the list from the start.
    EXPECT_EQ(toaster.toasts,
              (QStringList{QStringLiteral("正在切换节点..."), QStringLiteral("节点切换成功")}));
    EXPECT_EQ(currentId(), QStringLiteral("b"));
    EXPECT_TRUE(engineHasGroup(QStringLiteral("gb")));
    EXPECT_FALSE(engineHasGroup(QStringLiteral("ga")));
    EXPECT_TRUE(spinUntil([&] { return running(); }, 3s));
    // The proxy selection that ends a switch.
    EXPECT_TRUE(
        spinUntil([&] { return profileOf(QStringLiteral("b"))->selectedMap.value("0Proxy") == "up"; }));

    // The same id while running: nothing at all, no selection either.
    Profile cleared = *profileOf(QStringLiteral("b"));
    // With the map emptied, a selection made by the second switch would show up again as "0Proxy"
    // set to "up".
    cleared.selectedMap.clear();
    controller->setProfile(cleared);
    EXPECT_TRUE(runTask(controller->switchProfile(QStringLiteral("b"))));
    // The selection may come after the switch has ended, as the polling above allows for, so its
    // absence means something only after a wait.
    spin(500ms);
    EXPECT_TRUE(profileOf(QStringLiteral("b"))->selectedMap.isEmpty());
    // Still the two toasts of the first switch.
    EXPECT_EQ(toaster.toasts.size(), 2);
    EXPECT_TRUE(running());
    runTask(controller->updateStatus(false));
}

// "ghost" is never stored, so the wait for its profile has to run out. The switch reports the
// timeout but doesn't give up: it goes on to apply and restart, and answers true.
TEST_F(ProfilesTest, ARunningSwitchWhoseProfileNeverShowsTimesOutAndStillApplies) {
    startEngine();
    storeProfile(QStringLiteral("a"), profileText(QStringLiteral("ga")));
    makeCurrent(QStringLiteral("a"));
    startRun();

    // This limit has to be longer than the switch's own wait for the profile, or the task would be
    // cut off before its timeout path is reached.
    EXPECT_TRUE(runTask(controller->switchProfile(QStringLiteral("ghost")), 10s));
    // The middle toast says that the switch timed out and asks to try again; the success toast
    // still follows it.
    EXPECT_EQ(toaster.toasts,
              (QStringList{QStringLiteral("正在切换节点..."), QStringLiteral("切换超时，请重试"),
                           QStringLiteral("节点切换成功")}));
    EXPECT_EQ(currentId(), QStringLiteral("ghost"));
    // Without a profile the engine gets an empty configuration.
    EXPECT_FALSE(engineHasGroup(QStringLiteral("ga")));
    EXPECT_TRUE(spinUntil([&] { return running(); }, 3s));
    runTask(controller->updateStatus(false));
}

// Three idle switches in a row: to a stored profile, to the same one again, and to an id with no
// profile. Unlike a switch during a run, none of them shows a toast or starts a run.
TEST_F(ProfilesTest, AnIdleSwitchWaitsForTheProfileOrThreeSecondsAndTheSameIdReapplies) {
    startEngine();
    storeProfile(QStringLiteral("a"), profileText(QStringLiteral("ga")));
    storeProfile(QStringLiteral("b"), profileText(QStringLiteral("gb")));

    EXPECT_TRUE(runTask(controller->switchProfile(QStringLiteral("b"))));
    EXPECT_TRUE(engineHasGroup(QStringLiteral("gb")));
    // This log line says that waiting for the configuration timed out. It must be missing here,
    // because "b" is already in the list and there is nothing to wait for.
    EXPECT_FALSE(logText().contains(QStringLiteral("等待配置加载超时")));
    EXPECT_TRUE(toaster.toasts.isEmpty());
    EXPECT_FALSE(running());
    EXPECT_TRUE(
        spinUntil([&] { return profileOf(QStringLiteral("b"))->selectedMap.value("0Proxy") == "up"; }));

    // The same id while idle: applied again, and the proxy chosen again.
    Profile cleared = *profileOf(QStringLiteral("b"));
    // Emptied so that the selection expected below can't be the one left from the first switch.
    cleared.selectedMap.clear();
    controller->setProfile(cleared);
    // Replaces the engine's configuration without the controller taking part. "gb" can then be
    // back below only if the switch to the same id really applied it again.
    ASSERT_EQ(runTask(core->setupConfig(SetupParams{})), QString());
    EXPECT_TRUE(runTask(controller->switchProfile(QStringLiteral("b"))));
    EXPECT_TRUE(engineHasGroup(QStringLiteral("gb")));
    EXPECT_TRUE(
        spinUntil([&] { return profileOf(QStringLiteral("b"))->selectedMap.value("0Proxy") == "up"; }));

    // An id without a profile: the warning after three seconds, then the apply.
    EXPECT_TRUE(runTask(controller->switchProfile(QStringLiteral("ghost")), 10s));
    EXPECT_TRUE(logText().contains(QStringLiteral("等待配置加载超时"))) << logText().toStdString();
    // As in a run, an id without a profile takes the previous profile's groups out of the engine.
    EXPECT_FALSE(engineHasGroup(QStringLiteral("gb")));
    EXPECT_TRUE(toaster.toasts.isEmpty());
}

// The listener makes this switch cause two applies of a file the engine refuses. The test
// separates what is printed for each failure from what the user sees, and checks that a failed
// switch doesn't bring the run back.
TEST_F(ProfilesTest, AFailedSwitchAnswersFalseLeavesTheRunStoppedAndShowsOneNotice) {
    startEngine();
    storeProfile(QStringLiteral("a"), profileText(QStringLiteral("ga")));
    storeProfile(QStringLiteral("bad"), refusedText);
    makeCurrent(QStringLiteral("a"));
    startRun();
    // Registered after "a" became current and the run began, so the change to "bad" is the first
    // one it sees.
    Subscription wrapper = applyOnProfileChange();

    EXPECT_FALSE(runTask(controller->switchProfile(QStringLiteral("bad")), 10s));
    // Both applies of the switch were refused; the screen hears of it once.
    const QString refusal = QStringLiteral("[APP] \"proxies\" must be a list");
    // Polled because the listener's apply isn't awaited by the switch and may be refused later.
    // The count is of whole lines, including the "[APP] " prefix.
    EXPECT_TRUE(spinUntil([&] { return printed.count(refusal) == 2; }, 5s))
        << printed.join(u'|').toStdString();
    EXPECT_EQ(notices.notices, QStringList{QStringLiteral("\"proxies\" must be a list")})
        << notices.notices.join(u'|').toStdString();
    // The opening toast alone: a failed switch must not add the success message.
    EXPECT_EQ(toaster.toasts, QStringList{QStringLiteral("正在切换节点...")});
    spin(1500ms); // a restarted run would have set its time by now
    EXPECT_FALSE(running());
    // The stamp moves even for a refused configuration.
    EXPECT_EQ(controller->appliedProfileStamp(),
              QFileInfo(profilePath(QStringLiteral("bad"))).lastModified().toMSecsSinceEpoch() * 1000);
    // The loading flag has to fall after a failure too, or the screen would stay busy.
    EXPECT_TRUE(spinUntil([&] { return !container.read(loadingProvider); }));
}

// Delays and log lines are put in place first so that their removal can be seen. The checks come
// straight after the call, before the event loop gets to run, so the reset must happen in
// `handleChangeProfile` itself and not later in the apply it starts.
TEST_F(ProfilesTest, AProfileChangeStartsAnApplyWithFreshListsAndNoDelays) {
    startEngine();
    storeProfile(QStringLiteral("a"), profileText(QStringLiteral("ga")));
    makeCurrent(QStringLiteral("a"));
    controller->setDelay(Delay{QStringLiteral("up"), QStringLiteral("http://127.0.0.1:9/t"), 120});
    // Keeps hold of the list as it was before the change. The line added to it must survive there
    // while the provider hands out an empty list.
    FixedList<Log> before = container.read(logsProvider);
    before.add(Log{LogLevel::info, QStringLiteral("old")});

    controller->handleChangeProfile();
    EXPECT_TRUE(state.appState().delayMap.isEmpty());
    const FixedList<Log> logs = container.read(logsProvider);
    const FixedList<TrackerInfo> requests = container.read(requestsProvider);
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(requests.empty());
    // The new lists must keep their limit of 500 entries, not just be empty.
    EXPECT_EQ(logs.maxLength(), 500);
    EXPECT_EQ(requests.maxLength(), 500);
    EXPECT_EQ(before.size(), 1u) << "a new store, the old lines left to whoever holds them";
    // The apply runs on without being awaited.
    EXPECT_TRUE(spinUntil([&] { return engineHasGroup(QStringLiteral("ga")); }, 5s));
    EXPECT_TRUE(spinUntil([&] { return !container.read(loadingProvider); }));
}

// The engine's silence is its link's own failure, never an empty configuration
// taken as a success.
class SilentEngineTest : public ProfilesTest, public testing::WithParamInterface<const char*> {};

// Runs once for each engine method named in the list below. The apply needs both answers, so
// losing either one must make it fail with the link's own message.
TEST_P(SilentEngineTest, AnApplyWithoutTheEnginesAnswerFails) {
    // Must be set before `startEngine`, as the engine reads its fault hooks when it starts.
    EnvVar silent("NUVORA_ENGINE_FAULT_DROP", GetParam());
    // Shrinks the engine calls' time limits so that the missing answer is noticed quickly: a limit
    // of 10 s would become 0.2 s. The start-up calls have to fit into the shortened limits as
    // well.
    startEngine(0.02);
    storeProfile(QStringLiteral("a"), profileText(QStringLiteral("ga")));
    makeCurrent(QStringLiteral("a"));

    EXPECT_FALSE(runTask(controller->applyProfile(), 10s));
    EXPECT_EQ(notices.notices, QStringList{QString::fromLatin1(engineNoAnswer)})
        << notices.notices.join(u'|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Dropped, SilentEngineTest, testing::Values("getConfig", "setupConfig"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // The method name becomes the end of the test's name, so it may hold
                             // only characters GoogleTest accepts there; letters alone are fine.
                             return std::string(info.param);
                         });

// Adding

TEST_F(ProfilesTest, AProfileFromTextIsAddedOnlyWhenTheEngineTakesItAndTheFirstBecomesCurrent) {
    // The same id "n1" is used for the refused and the accepted text, so whatever the failure left
    // behind would show in the second attempt.
    startEngine();
    runTask(controller->addProfileFormString(QString::fromUtf8(refusedText), QStringLiteral("n1"),
                                             QStringLiteral("Node")));
    EXPECT_TRUE(container.read(profilesProvider).isEmpty());
    EXPECT_EQ(currentId(), std::nullopt);
    // A refused text must not leave a file without a profile in the list.
    EXPECT_FALSE(QFile::exists(profilePath(QStringLiteral("n1"))));
    EXPECT_EQ(notices.notices.size(), 1);

    const QString text = QString::fromUtf8(profileText(QStringLiteral("g1")));
    runTask(controller->addProfileFormString(text, QStringLiteral("n1"), QStringLiteral("Node")));
    ASSERT_TRUE(profileOf(QStringLiteral("n1")));
    EXPECT_EQ(profileOf(QStringLiteral("n1"))->label, QStringLiteral("Node"));
    EXPECT_TRUE(profileOf(QStringLiteral("n1"))->lastUpdateDate.has_value());
    // It becomes current because no profile was current before; adding "n2" below must not
    // displace it.
    EXPECT_EQ(currentId(), QStringLiteral("n1"));
    QFile file(profilePath(QStringLiteral("n1")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The stored file holds the text unchanged, not a version rewritten by the engine.
    EXPECT_EQ(QString::fromUtf8(file.readAll()), text);

    runTask(controller->addProfileFormString(text, QStringLiteral("n2"), QStringLiteral("Other")));
    EXPECT_TRUE(profileOf(QStringLiteral("n2")));
    EXPECT_EQ(currentId(), QStringLiteral("n1"));
}

TEST_F(ProfilesTest, AProfileFromAnAddressIsDownloadedOnlyOverHttp) {
    startEngine();
    LoopbackHttpServer server;
    // The two headers feed two parts of the new profile: the file name becomes its label, and the
    // user info its subscription figures, of which total=3 is checked below.
    server.answer("/sub", {200,
                           profileText(QStringLiteral("gs")),
                           {{"content-disposition", "attachment; filename=Work.yaml"},
                            {"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}}});

    // A local file address must be turned down with a notice saying that only http and https are
    // supported, and without adding a profile.
    runTask(controller->addProfileFormURL(QStringLiteral("file:///etc/hostname")));
    EXPECT_TRUE(container.read(profilesProvider).isEmpty());
    ASSERT_EQ(notices.notices.size(), 1);
    EXPECT_TRUE(notices.notices.front().contains(QStringLiteral("只支持 http 和 https")));

    const QString url = server.url(QStringLiteral("/sub")).toString();
    runTask(controller->addProfileFormURL(url));
    // An ASSERT, because `front()` on an empty list would be undefined behaviour.
    ASSERT_EQ(container.read(profilesProvider).size(), 1);
    const Profile added = container.read(profilesProvider).front();
    EXPECT_EQ(added.url, url);
    EXPECT_EQ(added.label, QStringLiteral("Work.yaml"));
    EXPECT_EQ(added.subscriptionInfo->total, 3);
    EXPECT_EQ(currentId(), added.id);
    EXPECT_TRUE(QFile::exists(profilePath(added.id)));
    // Adding from an address also takes the user to the profiles page.
    EXPECT_EQ(container.read(currentPageLabelProvider), PageLabel::profiles);
}

TEST_F(ProfilesTest, AutomaticUpdatesGoInListOrderSkipWhatIsNotDueAndGoOnAfterAFailure) {
    startEngine();
    LoopbackHttpServer server;
    for (const char* path : {"/first", "/off", "/recent", "/last"})
        server.answer(path, {200, profileText(QStringLiteral("g"))});
    // Placed before "/last" in the profile list, so a failure that ended the round would leave
    // "/last" unrequested.
    server.answer("/broken", {500, "down"});
    const auto at = [&](const char* path) { return server.url(QString::fromLatin1(path)).toString(); };

    struct Entry {
        QString id;
        QString url;
        bool autoUpdate;
        std::optional<QDateTime> lastUpdate;
    };
    // Taken before the update, so a date written by it must be later than this one.
    const QDateTime now = QDateTime::currentDateTime();
    // Three of the six are due: "never-updated" and "broken" have no date, and "overdue" is two
    // days old. The others are held back by the switched-off flag, the empty address, and an
    // update just 60 seconds ago.
    const std::vector<Entry> entries = {
        {"never-updated", at("/first"), true, std::nullopt}, {"off", at("/off"), false, std::nullopt},
        {"no-url", QString(), true, std::nullopt},           {"broken", at("/broken"), true, std::nullopt},
        {"recent", at("/recent"), true, now.addSecs(-60)},   {"overdue", at("/last"), true, now.addDays(-2)},
    };
    for (const Entry& entry : entries) {
        // No file is written for these profiles, so one that exists afterwards must come from the
        // download.
        Profile profile = Profile::normal({.id = entry.id, .url = entry.url});
        profile.autoUpdate = entry.autoUpdate;
        profile.lastUpdateDate = entry.lastUpdate;
        container.hold(profilesProvider)->setProfile(profile);
    }

    runTask(controller->autoUpdateProfiles(), 20s);
    QList<QByteArray> paths;
    for (const ReceivedRequest& request : server.requests())
        paths << request.path;
    // The server's own record shows the order and the skipping together: a request for "/off" or
    // "/recent" would appear here.
    EXPECT_EQ(paths, (QList<QByteArray>{"/first", "/broken", "/last"}));
    EXPECT_TRUE(profileOf(QStringLiteral("never-updated"))->lastUpdateDate.has_value());
    EXPECT_GT(*profileOf(QStringLiteral("overdue"))->lastUpdateDate, now);
    // A failed update leaves the date empty rather than marking the profile as updated.
    EXPECT_FALSE(profileOf(QStringLiteral("broken"))->lastUpdateDate.has_value());
    EXPECT_TRUE(QFile::exists(profilePath(QStringLiteral("overdue"))));
    EXPECT_FALSE(QFile::exists(profilePath(QStringLiteral("broken"))));
    // The failed download is reported once, in a printed line that holds the status 500.
    EXPECT_EQ(printed.filter(QStringLiteral("500")).size(), 1) << printed.join(u'|').toStdString();
}

// Deleting

TEST_F(ProfilesTest, DeletingRemovesFileAndProvidersAndMovesOrClearsTheCurrentProfile) {
    startEngine();
    for (const char* id : {"a", "b", "c"})
        storeProfile(QString::fromLatin1(id), profileText(QStringLiteral("g")));
    const QString providers = appPath().getProvidersDirPath(QStringLiteral("a")).data.value();
    // Gives the providers folder of "a" some content, so its removal below takes a folder that
    // really exists and isn't empty.
    writeFile(providers + QStringLiteral("/proxies/x.yaml"), "x");
    // Beside the profiles folder: an id that leaves it must reach nothing.
    const QString outside = appPath().profilesPath() + QStringLiteral("/../victim.yaml");
    writeFile(outside, "keep");
    makeCurrent(QStringLiteral("b"));
    startRun();

    // Not the current one: the current id stays.
    runTask(controller->deleteProfile(QStringLiteral("a")));
    // The files are polled for, since their removal may end after the task does.
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(profilePath("a")) && !QDir(providers).exists(); }));
    EXPECT_EQ(currentId(), QStringLiteral("b"));

    // The current one: the first remaining becomes current, the run goes on.
    runTask(controller->deleteProfile(QStringLiteral("b")));
    EXPECT_EQ(currentId(), QStringLiteral("c"));
    EXPECT_TRUE(running());

    // Joined to the profiles folder, this id would name exactly the `outside` file. It is tried
    // before the last deletion, so the wait that follows gives a wrongly started removal time to
    // show.
    runTask(controller->deleteProfile(QStringLiteral("../victim")));
    // The last one: no current id, and the run stops.
    runTask(controller->deleteProfile(QStringLiteral("c")));
    EXPECT_EQ(currentId(), std::nullopt);
    EXPECT_TRUE(spinUntil([&] { return !running() && !QFile::exists(profilePath("c")); }));
    EXPECT_TRUE(QFile::exists(outside));
    // SetUp empties the profiles folder only, and this file lies beside it, so the test has to
    // remove it itself.
    QFile::remove(outside);
}

TEST_F(ProfilesTest, ClearingAllProfilesLogsOnlyWhenThereWereSome) {
    startEngine();
    runTask(controller->clearAllProfile());
    // The line says that all nodes were deleted; with an empty list there was nothing to delete
    // and nothing to report.
    EXPECT_FALSE(logText().contains(QStringLiteral("已删除全部节点")));

    // The content doesn't matter here: these files are never applied, just removed.
    storeProfile(QStringLiteral("a"), "x");
    storeProfile(QStringLiteral("b"), "x");
    makeCurrent(QStringLiteral("b"));
    runTask(controller->clearAllProfile());
    EXPECT_TRUE(container.read(profilesProvider).isEmpty());
    EXPECT_EQ(currentId(), std::nullopt);
    EXPECT_TRUE(logText().contains(QStringLiteral("已删除全部节点")));
    EXPECT_TRUE(
        spinUntil([&] { return !QFile::exists(profilePath("a")) && !QFile::exists(profilePath("b")); }));
}

// The run

TEST_F(ProfilesTest, StoppingLeavesNoRunTimeNoTrafficAndZeroTotalsEvenWithoutAnswers) {
    // Takes away the answers to stopping the listener and to reading the totals, so the stop has
    // to clear the providers without them.
    EnvVar silent("NUVORA_ENGINE_FAULT_DROP", "stopListener,getTotalTraffic");
    startEngine(0.05);
    startRun();
    // Waits for real traffic entries first; otherwise the empty list after the stop would prove
    // nothing.
    EXPECT_TRUE(spinUntil([&] { return !container.read(trafficsProvider).empty(); }, 5s));

    // The stop can't wait for an answer that never comes: it has to go on once the call's time
    // limit, shortened by the factor 0.05, has passed.
    runTask(controller->updateStatus(false), 10s);
    EXPECT_FALSE(running());
    EXPECT_TRUE(container.read(trafficsProvider).empty());
    EXPECT_EQ(container.read(totalTrafficProvider).up.value, 0);
    EXPECT_EQ(container.read(totalTrafficProvider).down.value, 0);
    spin(1500ms); // the loop is off: nothing comes back
    EXPECT_FALSE(running());
    EXPECT_TRUE(container.read(trafficsProvider).empty());
}

// A start compares the profile file with the stamp of the last apply. The test changes the file
// without telling the controller and follows the new apply from waiting to done.
TEST_F(ProfilesTest, StartingWithANewerProfileFileReappliesItAfterTheDebounce) {
    startEngine();
    storeProfile(QStringLiteral("a"), profileText(QStringLiteral("ga")));
    makeCurrent(QStringLiteral("a"));
    ASSERT_TRUE(runTask(controller->applyProfile(true)));
    const std::optional<qint64> first = controller->appliedProfileStamp();
    // The stamp is dereferenced at the end of the test, so it has to exist.
    ASSERT_TRUE(first);

    // The file changes behind the controller's back.
    writeFile(profilePath(QStringLiteral("a")), profileText(QStringLiteral("changed")));
    QFile file(profilePath(QStringLiteral("a")));
    // Opened without truncating, so the new text stays while the time is changed.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        file.setFileTime(QDateTime::currentDateTime().addSecs(10), QFileDevice::FileModificationTime));
    file.close();
    // Drops a check still waiting from the apply above, so the one looked for below could come
    // only from the start.
    debouncer.cancel(FunctionTag::addCheckIpNum);

    runTask(controller->updateStatus(true));
    EXPECT_TRUE(debouncer.isPending(FunctionTag::applyProfile));
    EXPECT_FALSE(debouncer.isPending(FunctionTag::addCheckIpNum)) << "the re-apply counts the IP check";
    // The start itself must not have applied the file yet; it is still waiting in the debouncer.
    EXPECT_FALSE(engineHasGroup(QStringLiteral("changed")));
    EXPECT_TRUE(spinUntil([&] { return engineHasGroup(QStringLiteral("changed")); }, 3s));
    EXPECT_GT(*controller->appliedProfileStamp(), *first);
    runTask(controller->updateStatus(false));
}

// TUN and the elevation prompt

// systemctl answers `systemctl.out`; pkexec notes each call in `pkexec.calls`,
// sleeps a moment (so applies overlap it), and exits with `pkexec.status`; a
// successful one leaves the unit active.
const QByteArray systemctlStandIn = R"sh(#!/bin/sh
dir=$(dirname "$0")
[ -e "$dir/systemctl.out" ] && cat "$dir/systemctl.out"
exit 0
)sh";
// Both scripts find their files through their own folder, which must therefore be the one the test
// writes to. A missing status file counts as 0. With any other status `systemctl.out` stays as it
// was, so the unit still looks uninstalled after a refused prompt.
const QByteArray pkexecStandIn = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo call >> "$dir/pkexec.calls"
sleep 0.3
status=$(cat "$dir/pkexec.status" 2>/dev/null || echo 0)
[ "$status" = 0 ] && printf 'LoadState=loaded\nActiveState=active\n' > "$dir/systemctl.out"
exit "$status"
)sh";
const QByteArray notInstalled = "LoadState=not-found\nActiveState=inactive\n";
const QByteArray active = "LoadState=loaded\nActiveState=active\n";
// Serves as both the helper's reply and the reply expected from it; what matters is that the two
// are equal.
const QByteArray digest = "5d41402abc4b2a76b9719d911017c592";

// What happens when TUN asks for the helper. The last two differ in the number of matching pings
// after a successful prompt: none, or just the first.
enum class Helper {
    alreadyRuns,  // the unit runs and its ping matches
    refused,      // the prompt is refused
    neverAnswers, // installed, but the ping never matches
    answersOnce,  // installed and matching once, then not any more
};

// One row of the table at the end: the helper's behaviour, then what must be seen after the two
// applies, namely the pkexec calls, whether TUN is in force, the log text and whether the engine
// was restarted.
struct TunCase {
    const char* name;
    Helper helper;
    int prompts;
    bool tunInForce;
    const char* logged; // in the file log; empty: nothing asked for
    bool restarted;
};

// GoogleTest finds this by the argument's type and shows the case's name in failures instead of
// the struct's raw bytes.
void PrintTo(const TunCase& c, std::ostream* os) {
    *os << c.name;
}

class TunTest : public ProfilesTest, public testing::WithParamInterface<TunCase> {
protected:
    LoopbackHttpServer helper;
    // Counts the "/ping" requests so that `answersOnce` can treat the first one differently from
    // the rest.
    int pings = 0;

    static QString inRoot(const QString& name) { return TempEnv::current()->root() + u'/' + name; }
    static void writeTool(const QString& name, const QByteArray& text) {
        writeFile(inRoot(name), text);
        QFile(inRoot(name)).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    static int promptCount() {
        QFile calls(inRoot(QStringLiteral("pkexec.calls")));
        return calls.open(QIODevice::ReadOnly) ? int(calls.readAll().count('\n')) : 0;
    }
    // Engine log lines that tell the configuration asked for TUN.
    int tunLines() const { return int(pushes.payloads.filter(QStringLiteral("[TUN]")).size()); }
};

// The wish for TUN is set in the patch configuration, while `realTunEnableProvider` tells whether
// it is in force. The test compares both the provider and the engine's log with the case, and
// checks that the profile is applied whatever becomes of TUN.
TEST_P(TunTest, TunWantedAsksAtMostOncePerActionAndStaysOffWithoutTheHelper) {
    const TunCase& c = GetParam();
    writeTool(QStringLiteral("systemctl"), systemctlStandIn);
    writeTool(QStringLiteral("pkexec"), pkexecStandIn);
    writeFile(inRoot(QStringLiteral("systemctl.out")), notInstalled); // the engine starts by itself
    // pkexec itself exits with 126 when the user dismisses the authorization dialog.
    writeFile(inRoot(QStringLiteral("pkexec.status")), c.helper == Helper::refused ? "126" : "0");
    helper.answer("/ping", {200, digest});
    // With `neverAnswers` the first ping already swaps the reply. With `answersOnce` the count is
    // 1 at the first ping and the digest stays, while the second ping swaps it for good.
    helper.onRequest = [&](const ReceivedRequest& request) {
        if (request.path != "/ping")
            return;
        ++pings;
        if (c.helper == Helper::neverAnswers || (c.helper == Helper::answersOnce && pings > 1))
            helper.answer("/ping", {200, "an older helper"});
    };
    // These settings have to be in place before `startEngine`, which builds the request client and
    // the system services from them.
    systemSettings.systemctl = inRoot(QStringLiteral("systemctl"));
    systemSettings.pkexec = inRoot(QStringLiteral("pkexec"));
    systemSettings.pingLimit = 300ms;
    helperSettings.helperBaseUrl = helper.url();
    helperSettings.expectedHelperReply = QString::fromLatin1(digest);
    startEngine();
    // Turns on the engine's log, the source of the payloads that `tunLines` counts.
    core->startLog();
    storeProfile(QStringLiteral("p"), profileText(QStringLiteral("gp")));
    makeCurrent(QStringLiteral("p"));
    // The unit turns active after the engine was started directly, so the apply finds a helper
    // already running and has no reason to prompt.
    if (c.helper == Helper::alreadyRuns)
        writeFile(inRoot(QStringLiteral("systemctl.out")), active);
    container.hold(patchClashConfigProvider)->updateState([](const ClashConfig& patch) {
        return patch.copyWithTun([](Tun& tun) { tun.enable = true; });
    });

    // One user action, two overlapping applies: at most one prompt.
    auto apply = controller->applyProfile();
    auto update = controller->updateClashConfig();
    runTask(std::move(apply), 20s);
    runTask(std::move(update), 20s);

    EXPECT_EQ(promptCount(), c.prompts);
    EXPECT_EQ(container.read(realTunEnableProvider), c.tunInForce);
    if (*c.logged) {
        EXPECT_TRUE(logText().contains(QString::fromUtf8(c.logged))) << logText().toStdString();
    }
    EXPECT_EQ(printed.contains(QStringLiteral("[APP] restart core")), c.restarted);
    if (!c.restarted) { // a restarted engine starts with its log off
        spin(300ms);
        // The engine must be asked for TUN exactly when the provider says it is in force.
        EXPECT_EQ(tunLines() > 0, c.tunInForce) << pushes.payloads.join(u'|').toStdString();
    }
    EXPECT_TRUE(engineHasGroup(QStringLiteral("gp")));
    // TUN staying off goes to the file log, not to the user as an error notice.
    EXPECT_TRUE(notices.notices.isEmpty()) << notices.notices.join(u'|').toStdString();
}

// In "answers_once" the prompt succeeds and the first ping matches, so the engine is restarted,
// but later pings fail. The log then says that the newly installed service still isn't running and
// won't be asked for again, which keeps the count at one prompt. The other message says that the
// service couldn't be installed or started.
INSTANTIATE_TEST_SUITE_P(
    Elevation, TunTest,
    testing::Values(TunCase{"already_runs", Helper::alreadyRuns, 0, true, "", false},
                    TunCase{"refused", Helper::refused, 1, false, "TUN 未开启：未能安装或启动服务", false},
                    TunCase{"never_answers", Helper::neverAnswers, 1, false, "TUN 未开启：未能安装或启动服务",
                            false},
                    TunCase{"answers_once", Helper::answersOnce, 1, false,
                            "TUN 未开启：新安装的服务仍未运行，本次不再请求授权", true}),
    [](const testing::TestParamInfo<TunCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace nuvora::test
