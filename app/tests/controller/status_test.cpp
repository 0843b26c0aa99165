// Start-up, exit, the shell's requests and the account calls of the
// controller, against the real engine where they reach it, a real settings
// file and the real account client over a loopback service.
#include "controller_fixture.h"
#include "recording_shell.h"

#include "common/link_manager.h"
#include "controller/controller_account_hooks.h"
#include "l10n/app_localizations.h"
#include "network/api.h"
#include "network/network_instance.h"
#include "storage/kv_store.h"

#include "support/files.h"
#include "support/loopback_http.h"

#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace nuvora::test {
namespace {

// Fills in only the helper address and leaves the other settings at their defaults. The fixture
// passes loopback port 1, so helper calls stay on this machine.
Request::Settings helperAt(QUrl base) {
    Request::Settings settings;
    settings.helperBaseUrl = std::move(base);
    return settings;
}

} // namespace

namespace {

// The sleep suspends the coroutine before it throws, so the error comes out of the event loop,
// after the caller has already gone on without waiting.
QCoro::Task<> failLater() {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    throw Error("a background failure");
}

// The coroutine frame owns both the task and a share of the flag, so neither depends on the
// caller's scope. A task that throws skips the assignment: the flag stays false and a test waiting
// on it times out.
QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// Wraps `data` in the reply form the account client is served here, with code 0: {"token":"t"}
// becomes {"code":0,"data":{"token":"t"}}.
QByteArray envelope(const Json& data) {
    Json out = Json::object();
    out["code"] = 0;
    out["data"] = data;
    return QByteArray::fromStdString(out.dump());
}

// The controller with a recording shell, its own System (whose main window
// records the exit), a recording system-proxy side, a hard exit that only
// records, and the real account client over a loopback service.
class StatusTest : public ControllerTest {
protected:
    // Member order matters from here on, since later initialisers read earlier members: the window
    // and the proxy side take this list, System takes `request`, and the hooks take `system`.
    Events events = std::make_shared<QStringList>();
    RecordingWindow window{events};
    RecordingTray tray;
    RecordingToaster toaster;
    RecordingNavigator navigator;
    RecordingOpener opener;
    RecordingAccountUser user;
    TestDialogHost dialogs;
    // Shared because ProxyPlatform::setInstance is handed the same object; the test keeps its own
    // pointer so that it can set `failure` later.
    std::shared_ptr<RecordingProxyPlatform> proxyPlatform = std::make_shared<RecordingProxyPlatform>(events);
    Request request{helperAt(QUrl(QStringLiteral("http://127.0.0.1:1")))};
    System system{System::Settings{}, System::Dependencies{request, log, print}};
    LoopbackHttpServer service;
    // Both stores live in one directory and differ by their id; the second is also given a secret.
    KvStore plainStore{root + QStringLiteral("/mmkv"), QStringLiteral("mmkv.default")};
    KvStore encryptedStore{root + QStringLiteral("/mmkv"), QStringLiteral("encrypted_kv"),
                           QStringLiteral("a test secret of some length")};
    // Declared before `network` and `api`, which are given its address: members are destroyed in
    // reverse order, so the client goes first and the hooks after it.
    ControllerAccountHooks hooks{system};
    std::unique_ptr<Network> network;
    std::unique_ptr<API> api;

    // Replaces the base fixture's controller first and wires everything to the new one afterwards;
    // a shell set before the rebuild would belong to the controller that was replaced. The account
    // client is then built from the inside out: context, network, API, and last the way back from
    // the hooks to the controller.
    void SetUp() override {
        ControllerTest::SetUp();
        // The controller again, with this test's System.
        rebuildControllerWith(system);
        // The shell gets plain addresses of fixture members, so the recorders must outlive each
        // use the controller makes of them.
        controller->setShell(Shell{&window, &tray, &toaster, &navigator, &opener, &user});
        // Recording in place of ending the process lets the test go on and see the exit steps that
        // follow.
        controller->setHardExit([this] { *events << QStringLiteral("hard exit"); });
        system.setMainWindow(&window);
        state.setDialogHost(&dialogs);
        // This instance is set on the class, not on the fixture, so it would carry over to later
        // tests if TearDown did not replace it.
        ProxyPlatform::setInstance(proxyPlatform);

        InterceptorContext context;
        context.hooks = &hooks;
        context.defaultStore = &plainStore;
        context.encryptedStore = &encryptedStore;
        context.documentsDirectory = root;
        context.signingSalt = QStringLiteral("saltsalt123");
        context.responseKey = "0123456789abcdef";
        context.fallbackDeviceId = QStringLiteral("6F9619FF-8B86-4D01-B42D-00CF4FC964FF");
        // Fixed device answers keep what the client sends independent of the machine that runs the
        // tests.
        context.device.deviceId = [] { return QStringLiteral("device"); };
        context.device.osVersion = [] { return QStringLiteral("6.1.0"); };
        context.device.architecture = [] { return QString(); };
        context.device.appVersion = QStringLiteral("1.2.3+4");
        Network::Settings settings;
        settings.timeout = std::chrono::milliseconds(3000);
        network = std::make_unique<Network>(settings, context);
        // The base address already holds "/api/", so the canned answers below are registered under
        // full paths such as "/api/v1/check-update".
        network->initClient(service.url(QStringLiteral("/api/")));
        API::Dependencies client;
        client.network = network.get();
        client.hooks = &hooks;
        api = std::make_unique<API>(std::move(client));
        // The account side only borrows the client; the fixture's unique_ptr keeps ownership.
        account->api = api.get();
        // Closes the circle: what the client asks of its hooks now reaches this controller, which
        // is how a device login ends in a profile load.
        hooks.setController(controller.get());
    }

    // Undoes SetUp while the objects involved still exist: the hooks let go of the controller,
    // link handling stops, and open dialogs end before the dialog host and the proxy side are
    // taken away.
    void TearDown() override {
        hooks.setController(nullptr);
        linkManager().destroy();
        // Dialogs still open count as dismissed; their waits end first.
        dialogs.shown.clear();
        // Gives the coroutines woken by the dismissed dialogs time to finish while the dialog host
        // and the proxy recorder are still in place.
        spin(50ms);
        state.setDialogHost(nullptr);
        ProxyPlatform::setInstance(std::make_shared<MethodChannelProxy>());
        ControllerTest::TearDown();
    }

    // The settings file's "config", or null.
    nlohmann::json storedConfig() {
        // An empty read and a file without "config" both give null, so callers can use is_null()
        // for "nothing was saved". Text that is not JSON makes the parse throw, which fails the
        // test.
        const QByteArray bytes = readFile(settingsPath);
        if (bytes.isEmpty())
            return nullptr;
        const auto stored = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
        return stored.contains("config") ? stored.at("config") : nlohmann::json();
    }

    // Returns a copy, so a list taken by a test does not change when more events arrive.
    QStringList recorded() const { return *events; }
    // How many debug print lines said `text`.
    qsizetype printedCount(const QString& text) const {
        return printed.count(QStringLiteral("[APP] ") + text);
    }
};

// Exit

struct BackOrExitCase {
    // Also becomes the end of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    bool backBlock;
    bool minimizeOnExit;
    // The exact events in their exact order; a "window close" among them also marks the case as
    // one that exits.
    QStringList events;
    // Whether handling the request must have written the settings file. Minimising saves as well;
    // a blocked back does not.
    bool saved;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of its raw bytes.
void PrintTo(const BackOrExitCase& c, std::ostream* os) {
    *os << c.name;
}

// StatusTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BackOrExitTest : public StatusTest, public testing::WithParamInterface<BackOrExitCase> {};

TEST_P(BackOrExitTest, FollowsTheBackBlockAndTheMinimiseSetting) {
    const BackOrExitCase& c = GetParam();
    // Derived from the expected events, so the table needs no separate field that could contradict
    // them.
    const bool exits = c.events.contains(QStringLiteral("window close"));
    // The exit case needs a running engine; without one the checks for a missing process and port
    // 0 would pass with nothing having been stopped.
    if (exits)
        startEngine();
    setAppSetting([&](AppSettingProps& props) { props.minimizeOnExit = c.minimizeOnExit; });
    if (c.backBlock)
        controller->backBlock();

    runTask(controller->handleBackOrExit());

    EXPECT_EQ(recorded(), c.events);
    EXPECT_EQ(!storedConfig().is_null(), c.saved);
    if (c.saved) {
        // Reads the value back from the file, which shows that the save took the setting changed
        // just above and not an older state.
        EXPECT_EQ(storedConfig().at("appSetting").at("minimizeOnExit"), c.minimizeOnExit);
    }
    EXPECT_EQ(controller->isMounted(), !exits);
    if (exits) {
        // The engine and the loopback server are gone before the window closes.
        EXPECT_EQ(core->clashInterface().enginePid(), std::nullopt);
        EXPECT_EQ(core->clashInterface().port(), 0);
    }
}

// The last argument names each test after its case, for example
// Exit/BackOrExitTest.FollowsTheBackBlockAndTheMinimiseSetting/blocked. In that case minimising is
// off too, so without the back block it would exit like the third one.
INSTANTIATE_TEST_SUITE_P(
    Exit, BackOrExitTest,
    testing::Values(BackOrExitCase{"blocked", true, false, {}, false},
                    BackOrExitCase{"minimised", false, true, {QStringLiteral("window hide")}, true},
                    BackOrExitCase{"exits",
                                   false,
                                   false,
                                   {QStringLiteral("hard exit"), QStringLiteral("stop proxy"),
                                    QStringLiteral("window close")},
                                   true}),
    [](const testing::TestParamInfo<BackOrExitCase>& info) { return std::string(info.param.name); });

TEST_F(StatusTest, AFailedExitStepStillEndsWithTheExitAndPassesTheErrorOn) {
    startEngine();
    // The recorder notes "stop proxy" before it throws, so the event still shows in the list
    // although the step fails.
    proxyPlatform->failure = QStringLiteral("the proxy channel is broken");

    // The error must come out of the task, yet the window close is expected after the failed step:
    // the exit finishes first and reports afterwards.
    EXPECT_THROW(runTask(controller->handleExit()), Error);
    EXPECT_EQ(recorded(), (QStringList{QStringLiteral("hard exit"), QStringLiteral("stop proxy"),
                                       QStringLiteral("window close")}));
    EXPECT_FALSE(storedConfig().is_null());
    EXPECT_TRUE(logText().contains(QStringLiteral("the proxy channel is broken")));
}

TEST_F(StatusTest, SettingsAreSavedAtOnceOrOnceAfterTheDebounce) {
    setAppSetting([](AppSettingProps& props) { props.autoRun = true; });
    runTask(controller->savePreferences());
    EXPECT_EQ(storedConfig().at("appSetting").at("autoRun"), true);
    EXPECT_EQ(printedCount(QStringLiteral("save preferences")), 1);

    // Forgets the line of the first save, so the count of 1 at the end belongs to the debounced
    // calls alone.
    printed.clear();
    setAppSetting([](AppSettingProps& props) { props.autoRun = false; });
    controller->savePreferencesDebounce();
    controller->savePreferencesDebounce();
    // The event loop has not run since the two calls, so the file must still hold the old value; a
    // save made at once would show here.
    EXPECT_EQ(storedConfig().at("appSetting").at("autoRun"), true);
    ASSERT_TRUE(spinUntil([&] { return storedConfig().at("appSetting").at("autoRun") == false; }, 5s));
    // A second save would come shortly after the first; this wait gives it time to appear before
    // the lines are counted.
    spin(100ms);
    EXPECT_EQ(printedCount(QStringLiteral("save preferences")), 1);
}

// Deep links

struct LinkCase {
    const char* name;
    QString url;                // "<service>" stands for this test's loopback service
    std::optional<bool> answer; // none: no dialog is expected
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class DeepLinkTest : public StatusTest, public testing::WithParamInterface<LinkCase> {};

TEST_P(DeepLinkTest, AddsTheProfileOnlyAfterConfirmation) {
    const LinkCase& c = GetParam();
    // Comparing an optional with true is false when it is empty, so the engine starts only for the
    // confirmed case.
    if (c.answer == true)
        startEngine(); // the confirmed link is added: its download is checked by the engine
    // The port is known only at run time, so the table holds a placeholder:
    // "<service>profile?token=1" becomes the service's root address followed by "profile?token=1".
    const QString url =
        QString(c.url).replace(QStringLiteral("<service>"), service.url(QStringLiteral("/")).toString());
    // The outer optional tells the host to answer at once, the inner one is the dialog's result. A
    // case without an answer leaves the outer one empty.
    if (c.answer)
        dialogs.answer = std::optional<QVariant>(*c.answer);
    // Must come before the link is delivered, so that the controller is already listening when it
    // arrives.
    controller->initLink();
    // The whole address is percent-encoded so that its own query stays inside the one `url` value:
    // "profile?token=1" travels as "profile%3Ftoken%3D1".
    linkManager().receive(
        {QStringLiteral("clash://install-config?url=") + QString::fromLatin1(QUrl::toPercentEncoding(url))});

    const QString added = QStringLiteral("profile link confirmed, adding it");
    // Checked without running the event loop, so the refusal has to happen while the link is being
    // received.
    if (!c.answer) {
        EXPECT_TRUE(dialogs.shown.empty());
        EXPECT_TRUE(
            logText().contains(QStringLiteral("a profile link that is not http or https was refused")));
        // The refusal is logged, but the refused address itself must not appear in the log.
        EXPECT_FALSE(logText().contains(url));
        return;
    }
    ASSERT_TRUE(spinUntil([&] { return !dialogs.shown.empty(); }));
    // An answered dialog stays in `shown`, so its content can still be read. The reference holds
    // only while no further dialog is added to the vector.
    const DialogContent& dialog = dialogs.shown.front().content;
    const AppLocalizations& texts = appLocalizations();
    EXPECT_EQ(dialog.title, texts.add() + texts.profile());
    // An assertion and not an expectation, because the indexing below needs all three parts.
    ASSERT_EQ(dialog.message.size(), 3);
    EXPECT_EQ(dialog.message[0].text, texts.doYouWantToPass());
    EXPECT_EQ(dialog.message[1].text, u' ' + url + u' ');
    EXPECT_TRUE(dialog.message[1].underline);
    EXPECT_EQ(dialog.message[1].colorRole, QStringLiteral("primary"));
    EXPECT_EQ(dialog.message[2].text, texts.create() + texts.profile());
    if (*c.answer) {
        EXPECT_TRUE(spinUntil([&] { return printedCount(added) == 1; }));
        // The profile's download, started without waiting, ends within the test.
        EXPECT_TRUE(spinUntil([&] { return !container.read(loadingProvider); }, 10s));
    } else {
        // Something that must not happen cannot be waited for, so the test allows 200 ms for a
        // wrong addition to show.
        spin(200ms);
        EXPECT_EQ(printedCount(added), 0);
    }
}

// The last two cases expect no dialog: one has a scheme other than http or https, the other has
// https but an empty host. Both end in the same log message.
INSTANTIATE_TEST_SUITE_P(
    Links, DeepLinkTest,
    testing::Values(LinkCase{"confirmed", QStringLiteral("<service>profile?token=1"), true},
                    LinkCase{"refused", QStringLiteral("<service>profile"), false},
                    LinkCase{"not_a_web_address", QStringLiteral("file:///etc/passwd"), std::nullopt},
                    LinkCase{"no_host", QStringLiteral("https:///p"), std::nullopt}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The update check

class UpdateCheckTest : public StatusTest {
protected:
    // Sets the service's reply for the next check. The version is fixed, so a test can compare the
    // dialog's text with "2.0.0".
    void serviceAnswers(bool needUpdate, bool forceUpdate, const QString& downloadUrl) {
        Json data = Json::object();
        data["needUpdate"] = needUpdate;
        data["forceUpdate"] = forceUpdate;
        data["downloadUrl"] = downloadUrl.toStdString();
        data["latestVersion"] = "2.0.0";
        service.answer("/api/v1/check-update", CannedAnswer{200, envelope(data)});
    }
    // Runs the check; `done` is set once it has ended.
    std::shared_ptr<bool> check(QObject* context, bool showToast = false) {
        // Starts the check without waiting and hands back a flag, since a forced check ends only
        // when its dialog goes and waiting here would block the test.
        auto done = std::make_shared<bool>(false);
        // The QPointer turns null when the screen is deleted, which lets a running check notice
        // that the one who asked is gone.
        detached(markDone(controller->runUpdateCheck(QPointer<QObject>(context), showToast), done));
        return done;
    }
    QObject screen;
};

TEST_F(UpdateCheckTest, AForcedUpdateCannotBeLeftAndOpensOnlyWebAddresses) {
    const std::pair<QString, bool> addresses[] = {{QStringLiteral("https://dl.example/app.exe"), true},
                                                  {QStringLiteral("file:///tmp/app.exe"), false},
                                                  {QStringLiteral("javascript:alert(1)"), false}};
    for (const auto& [address, opens] : addresses) {
        SCOPED_TRACE(address.toStdString());
        dialogs.shown.clear();
        opener.opened.clear();
        serviceAnswers(true, true, address);
        const auto done = check(&screen);
        ASSERT_TRUE(spinUntil([&] { return !dialogs.shown.empty(); }));
        const DialogContent& dialog = dialogs.shown.front().content;
        EXPECT_FALSE(dialog.dismissible);
        EXPECT_EQ(dialog.title, appLocalizations().discoverNewVersion());
        ASSERT_EQ(dialog.actions.size(), 1u);
        EXPECT_EQ(dialog.actions[0].label, appLocalizations().goDownload());

        // Pressed twice to show that the action leaves the dialog open and works again: the https
        // address is opened two times, the file and javascript ones not at all.
        dialogs.press(0, appLocalizations().goDownload());
        dialogs.press(0, appLocalizations().goDownload());
        // Lets a check that wrongly ended run to its last step, so that the flag tested next would
        // show it.
        spin(50ms);
        EXPECT_FALSE(*done) << "the forced dialog closed";
        EXPECT_EQ(opener.opened, opens ? (QList<QUrl>{QUrl(address), QUrl(address)}) : QList<QUrl>{});

        dialogs.shown.clear(); // the dialog goes with its host
        // Each round must end its own check before the next one starts, or a leftover wait would
        // reach into the next address.
        ASSERT_TRUE(spinUntil([&] { return *done; }));
    }
}

TEST_F(UpdateCheckTest, AnOptionalUpdateClosesOnDownloadAfterOpeningTheAddress) {
    serviceAnswers(true, false, QStringLiteral("http://dl.example/app.exe"));
    const auto done = check(&screen);
    ASSERT_TRUE(spinUntil([&] { return !dialogs.shown.empty(); }));
    const DialogContent& dialog = dialogs.shown.front().content;
    EXPECT_TRUE(dialog.dismissible);
    ASSERT_EQ(dialog.actions.size(), 2u);
    EXPECT_EQ(dialog.actions[0].label, appLocalizations().cancel());
    // value(0) gives an empty part when the message has none, so a missing text fails the
    // comparison and does not read out of range.
    EXPECT_EQ(dialog.message.value(0).text, appLocalizations().latestVersion(QStringLiteral("2.0.0")));

    // This action closes the dialog with its result, so the check can end by itself, and the
    // address must have been opened by the time it has.
    dialogs.press(0, appLocalizations().goDownload());
    ASSERT_TRUE(spinUntil([&] { return *done; }));
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl(QStringLiteral("http://dl.example/app.exe"))});
}

TEST_F(UpdateCheckTest, WithoutAnUpdateOnlyAnAskingScreenGetsTheToast) {
    struct Case {
        const char* name;
        bool needUpdate;
        bool showToast;
        bool screenGone;
        QStringList toasts;
    };
    // With no update, only the caller that asked for a toast gets one. In the third case an update
    // exists and a toast was asked for, yet nothing may show because the screen has gone.
    const Case cases[] = {
        {"quiet", false, false, false, {}},
        {"asked", false, true, false, {appLocalizations().checkUpdateError()}},
        {"screen_gone", true, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toaster.toasts.clear();
        serviceAnswers(c.needUpdate, false, QStringLiteral("https://dl.example/app.exe"));
        // On the heap so that the test decides when the screen dies: while the check is still
        // running in the "screen_gone" case, otherwise after it has ended.
        auto* asking = new QObject;
        const auto done = check(asking, c.showToast);
        if (c.screenGone)
            delete asking;
        ASSERT_TRUE(spinUntil([&] { return *done; }));
        if (!c.screenGone)
            delete asking;
        EXPECT_TRUE(dialogs.shown.empty());
        EXPECT_EQ(toaster.toasts, c.toasts);
    }
    EXPECT_FALSE(logText().contains(QStringLiteral("检查更新失败")));
}

// Start-up

TEST_F(StatusTest, StartUpShowsOrHidesTheWindowAndLogsUnawaitedFailures) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "shown");
        // Both rounds share one fixture, so the engine is started in the first and reused in the
        // second.
        if (!core)
            startEngine();
        events->clear();
        tray.updates.clear();
        // Put back to false so that the later check proves this round's start-up set it.
        container.hold(initProvider)->set(false);
        setAppSetting([&](AppSettingProps& props) { props.silentLaunch = silent; });

        runTask(controller->init(), 20s);

        // Compares the whole list, so showing and then hiding the window would fail as well.
        EXPECT_EQ(recorded(),
                  QStringList{silent ? QStringLiteral("window hide") : QStringLiteral("window show")});
        EXPECT_EQ(tray.updates.size(), 1u);
        EXPECT_TRUE(container.read(initProvider));
        EXPECT_TRUE(controller->isMounted());
    }
    // From start-up on, failures nobody waits for reach the file log at error level.
    detached(failLater());
    qCritical("a critical message of the toolkit");
    // The failure is thrown about a millisecond later from the event loop, so the loop must run
    // before the log can hold it.
    ASSERT_TRUE(spinUntil([&] { return logText().contains(QStringLiteral("a background failure")); }));
    EXPECT_TRUE(logText().contains(QStringLiteral("a critical message of the toolkit")));
    EXPECT_TRUE(logText().contains(QStringLiteral("unawaited task failed")));
}

class UnusableSettingsTest : public StatusTest, public testing::WithParamInterface<bool> {};

// A settings file that cannot be read or set aside: the question, then the
// exit whatever the answer; the file goes only when the person agrees.
TEST_P(UnusableSettingsTest, AsksThenExits) {
    const bool confirmed = GetParam();
    writeFile(settingsPath, "not a settings file");
    // A directory takes the very name the unreadable file would be moved to at the fixture's
    // clock, so setting it aside fails and start-up has to ask.
    ASSERT_TRUE(QDir().mkpath(settingsPath + QStringLiteral(".bad-") +
                              settingsClock.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
    dialogs.answer = std::optional<QVariant>(confirmed);
    startEngine();

    runTask(controller->init(), 20s);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].content.title, appLocalizations().tip());
    EXPECT_EQ(dialogs.shown[0].content.message.value(0).text, appLocalizations().cacheCorrupt());
    EXPECT_EQ(QFileInfo::exists(settingsPath), !confirmed);
    // Drops whatever was recorded before the exit began. If "hard exit" is missing, indexOf gives
    // -1 and mid returns the whole list, which then fails the comparison.
    const QStringList after = recorded().mid(recorded().indexOf(QStringLiteral("hard exit")));
    EXPECT_EQ(after, (QStringList{QStringLiteral("hard exit"), QStringLiteral("stop proxy"),
                                  QStringLiteral("window close")}));
    // Start-up must not count as done when it ended in the exit.
    EXPECT_FALSE(container.read(initProvider));
}

// Bool() runs the test with false and then true; the names tell which answer was given.
INSTANTIATE_TEST_SUITE_P(Settings, UnusableSettingsTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "confirmed" : "refused");
                         });

// The account

TEST_F(StatusTest, AccountCallsGoToTheHeldUser) {
    using Held = RecordingAccountUser::Held;
    // An anonymous user is held but does not count as logged in; the controller and the hooks must
    // agree on that for all three states.
    for (const auto& [held, signedIn] :
         {std::pair{Held::none, false}, std::pair{Held::anonymous, false}, std::pair{Held::signedIn, true}}) {
        user.held = held;
        EXPECT_EQ(controller->isLogin(), signedIn);
        EXPECT_EQ(hooks.isLogin(), signedIn);
    }
    // Run while the signed-in user of the last round is still held; the recorded calls show which
    // account function each request is passed on to.
    runTask(controller->getProfile());
    runTask(controller->clearProfile());
    EXPECT_EQ(user.calls, (QStringList{QStringLiteral("getProfileFromNet"), QStringLiteral("forceClear")}));

    // What the account client reads of the device and where its toasts go.
    EXPECT_EQ(hooks.logicalViewSize(), QSize(375, 786));
    // Until a view size is set the hooks report 375 by 786; from here on they follow the provider,
    // with its floating-point size turned into whole numbers.
    container.hold(viewSizeProvider)->set(QSizeF(800, 600));
    EXPECT_EQ(hooks.logicalViewSize(), QSize(800, 600));
    hooks.toast(QStringLiteral("登录失败"));
    EXPECT_EQ(toaster.toasts, QStringList{QStringLiteral("登录失败")});
    EXPECT_TRUE(hooks.isContextAttached());
    // The hooks' answer follows the controller's mounted flag, so clearing the flag is enough to
    // make the context count as detached.
    controller->setMounted(false);
    EXPECT_FALSE(hooks.isContextAttached());
}

TEST_F(StatusTest, DeviceLoginLogsASignedInUserOutAndOtherwiseAsksTheService) {
    using Held = RecordingAccountUser::Held;
    service.answer("/api/v1/auth/devlogin", CannedAnswer{200, envelope(Json{{"token", "device-token"}})});
    for (const Held held : {Held::none, Held::anonymous, Held::signedIn}) {
        user.held = held;
        user.calls.clear();
        // The service keeps its requests across the rounds, so a new one shows only as growth over
        // this count.
        const qsizetype before = service.requests().size();

        runTask(controller->deviceLogin());

        const bool asked = service.requests().size() > before;
        // With a signed-in user the call only logs out; the service must not be asked for a device
        // token.
        if (held == Held::signedIn) {
            EXPECT_FALSE(asked);
            EXPECT_EQ(user.calls, QStringList{QStringLiteral("logout")});
            continue;
        }
        // Asserted because back() on an empty request list would be undefined.
        ASSERT_TRUE(asked);
        const QByteArray body = service.requests().back().body;
        const auto sent = nlohmann::json::parse(body.constData(), body.constData() + body.size());
        // No view size is set in this test, so the body carries the hooks' default of 375 by 786.
        EXPECT_EQ(sent.at("screenWidth"), 375);
        EXPECT_EQ(sent.at("screenHeight"), 786);
        // The device login ends by loading the new profile through the controller.
        EXPECT_EQ(user.calls, QStringList{QStringLiteral("getProfileFromNet")});
    }
}

TEST_F(StatusTest, ReLoginOpensTheSignInRouteOnlyWhileMounted) {
    service.answer("/api/v1/auth/devlogin", CannedAnswer{200, envelope(Json{{"token", "device-token"}})});
    runTask(controller->reLogin());
    EXPECT_EQ(navigator.pushed, QStringList{QStringLiteral("/login")});

    navigator.pushed.clear();
    controller->setMounted(false);
    // Counted again because the first call already reached the service; the second must add
    // exactly one request. Being unmounted skips only the sign-in route, not the device login.
    const qsizetype before = service.requests().size();
    runTask(controller->reLogin());
    EXPECT_EQ(service.requests().size(), before + 1);
    EXPECT_TRUE(navigator.pushed.isEmpty());
}

} // namespace
} // namespace nuvora::test
