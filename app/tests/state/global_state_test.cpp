/*
 * Tests the global state object: how its init merges stored settings with an older patch, and how
 * the user agent, proxy route, debug print, dialogs and notices follow what is set on it later.
 * Several tests change its records through `StateMirrorAccess` and ask again, expecting the new
 * values without another init. The controllers, dialog host and message host are fakes on the
 * test's stack, handed over as raw pointers, so the tests set these back to null before the fakes
 * go out of scope.
 */
#include "state_fixture.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_resolver.h"
#include "state/http_route_source.h"
#include "support/files.h"

#include <QCoro/QCoroTimer>

#include <QFile>

namespace nuvora::test {
namespace {

Json readJson(const QString& path) {
    const QByteArray bytes = readFile(path);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// What `init` makes of the settings file.
struct InitCase {
    const char* name;
    std::optional<QByteArray> file; // none: no settings file
    std::optional<int> mixedPort;   // the engine patch's afterwards
    // A stored "ja" must load "ja"; with no file there is no fixed answer, so the test asks the
    // resolver for the platform's language at run time.
    QString language;               // of the loaded locale; empty: the platform's
    // The settings file afterwards: none when it must not exist.
    std::optional<QByteArray> storedPatch;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `InitCase`. Failures then show the row's name instead of its raw bytes.
void PrintTo(const InitCase& row, std::ostream* out) {
    *out << row.name;
}

class InitTest : public StateTest, public testing::WithParamInterface<InitCase> {};

TEST_P(InitTest, TakesTheStoredSettingsOrTheDefaultsAndMovesTheOlderPatchIn) {
    const InitCase& row = GetParam();
    if (row.file)
        writeFile(preferencesPath, *row.file);
    // Created after the file is written, so that the store under test starts from this row's
    // content.
    preferences = makePreferences();

    runTask(state->initApp(7));

    EXPECT_EQ(state->packageInfo(), package);
    EXPECT_EQ(state->config().patchClashConfig.mixedPort, row.mixedPort);
    ASSERT_TRUE(AppLocalizations::currentLocale());
    const QString language =
        row.language.isEmpty() ? LocaleResolver::platformLocale().language : row.language;
    EXPECT_EQ(AppLocalizations::currentLocale()->language, language);

    // The migration's write is not awaited: the store's next operation runs after it.
    const std::optional<ClashConfig> legacy = runTask(preferences->getClashConfig());
    // Holds for each row: either there never was a separate patch, or init has moved it into the
    // config and removed it.
    EXPECT_EQ(legacy, std::nullopt);
    if (!row.storedPatch) {
        // With nothing stored, init works from defaults and must leave the disk untouched, so
        // there is no file to read back.
        EXPECT_FALSE(QFile::exists(preferencesPath)) << "init saved settings";
        return;
    }
    const Json stored = readJson(preferencesPath);
    EXPECT_FALSE(stored.contains("clash_config"));
    // Compares JSON text, which also checks the type: the number 7891 dumps as 7891, while a
    // string would carry quotes. In the `olderPatch` row this value began under the top-level
    // `clash_config` and must now sit inside `config`.
    EXPECT_EQ(stored.at("config").at("patchClashConfig").at("mixed-port").dump(),
              row.storedPatch->toStdString());
    // And a new store over the same file reads the merged settings.
    preferences = makePreferences();
    const std::optional<Config> reread = runTask(preferences->getConfig());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->patchClashConfig.mixedPort, row.mixedPort);
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Settings, InitTest,
    testing::Values(
        InitCase{"nothingStored", std::nullopt, Config().patchClashConfig.mixedPort, "", std::nullopt},
        InitCase{"stored",
                 R"({"config":{"appSetting":{"locale":"ja"},"patchClashConfig":{"mixed-port":7001}}})", 7001,
                 "ja", "7001"},
        InitCase{"olderPatch",
                 R"({"config":{"appSetting":{"locale":"ru"}},"clash_config":{"mixed-port":7891}})", 7891,
                 "ru", "7891"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateTest, InitAppStartsFromTheInitialApplicationState) {
    runTask(state->initApp(11));
    const AppState& app = state->appState();
    EXPECT_EQ(app.version, 11);
    EXPECT_EQ(app.requests.maxLength(), 1000);
    EXPECT_EQ(app.logs.maxLength(), 1000);
    EXPECT_EQ(app.traffics.maxLength(), 30);
    EXPECT_EQ(state->expectedHelperReply(), expectedHelperReply());
    EXPECT_FALSE(state->isStart());
}

TEST_F(StateTest, TheUserAgentIsThePatchsOrTheDefault) {
    runTask(state->init());
    // No patch sets a user agent yet, so the default shows through; once `globalUa` is written it
    // wins.
    EXPECT_EQ(state->ua(), defaultUserAgent());
    Config config = state->config();
    config.patchClashConfig.globalUa = QStringLiteral("custom/1");
    StateMirrorAccess::writeConfig(*state, config);
    EXPECT_EQ(state->ua(), QStringLiteral("custom/1"));
}

TEST_F(StateTest, TheRouteChoiceReadsTheRecordsOfNowForEachRequest) {
    runTask(state->init());
    // The source refers to the fixture's state and is installed globally, so it is taken out again
    // at the end of the test; otherwise it could outlive that state.
    setHttpRouteSource(std::make_shared<GlobalStateRouteSource>(*state));
    const QUrl url(QStringLiteral("http://localhost:8080/x"));
    EXPECT_EQ(BrambletHttpOverrides::handleFindProxy(url, capture.print), QStringLiteral("DIRECT"));

    Config config = state->config();
    config.patchClashConfig.mixedPort = 7001;
    config.patchClashConfig.globalUa = QStringLiteral("custom/2");
    StateMirrorAccess::writeConfig(*state, config);
    AppState app = state->appState();
    app.runTime = 1500;
    StateMirrorAccess::writeAppState(*state, app);
    // The same URL gave DIRECT before. With a run time set and mixed port 7001 in the patch, the
    // source installed earlier now yields the proxy, so nothing was cached from the first request.
    EXPECT_EQ(BrambletHttpOverrides::handleFindProxy(url, capture.print),
              QStringLiteral("PROXY localhost:7001"));
    EXPECT_EQ(BrambletHttpOverrides::userAgent(), QStringLiteral("custom/2"));
    setHttpRouteSource(nullptr);
}

// Records the log entries it is given and ignores run time updates.
class FakeController final : public AppControllerInterface {
public:
    QList<Log> logs;
    void updateRunTime() override {}
    void addLog(const Log& log) override { logs << log; }
};

TEST_F(StateTest, TheControllerReceivesTheDebugPrintOnceSet) {
    capture.print.log(QStringLiteral("before"));
    EXPECT_FALSE(state->controllerReady());
    FakeController first;
    FakeController second;
    state->setAppController(&first);
    state->setAppController(&second); // replaced after the first frame
    EXPECT_TRUE(state->controllerReady());
    capture.print.log(QStringLiteral("after"));
    // Replacing the controller redirects the print entirely: the first one gets nothing, not even
    // the line logged before either was set.
    EXPECT_TRUE(first.logs.isEmpty());
    ASSERT_EQ(second.logs.size(), 1);
    EXPECT_EQ(second.logs[0].payload, QStringLiteral("[APP] after"));
    EXPECT_EQ(second.logs[0].logLevel, LogLevel::info);
    state->setAppController(nullptr);
    capture.print.log(QStringLiteral("gone"));
    EXPECT_EQ(second.logs.size(), 1);
    // Readiness stays true after the controller is removed, so it means that one has been set at
    // some time, not that one is present now.
    EXPECT_TRUE(state->controllerReady());
}

// Answers each dialog with the action the test picks (none: dismissed).
class FakeDialogHost final : public DialogHost {
public:
    std::optional<int> press;
    std::vector<DialogContent> shown;
    QCoro::Task<std::optional<QVariant>> show(DialogContent content) override {
        // Taken before the coroutine suspends, so the content is on record even while the answer
        // is pending. The parameter is held by value and stays alive across the wait.
        shown.push_back(content);
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (!press)
            co_return std::nullopt;
        // `press` is an index into the dialog's actions; `at` throws if the dialog has no such
        // button.
        co_return content.actions.at(std::size_t(*press)).result;
    }
};

TEST_F(StateTest, AMessageAnswersCancelConfirmOrNoneWhenDismissed) {
    // The button labels checked below are localized, so the language is fixed to English first.
    AppLocalizations::load(LocaleValue::fromTag(QStringLiteral("en")));
    FakeDialogHost host;
    state->setDialogHost(&host);
    // Button 0 is Cancel and answers false, button 1 is Confirm and answers true. A dismissed
    // dialog answers none, which callers can tell apart from a refusal.
    const std::pair<std::optional<int>, std::optional<bool>> rows[] = {
        {0, false}, {1, true}, {std::nullopt, std::nullopt}};
    for (const auto& [press, expected] : rows) {
        SCOPED_TRACE(press.value_or(-1));
        host.press = press;
        const std::optional<bool> answer = runTask(state->showMessage(
            {DialogTextPart{QStringLiteral("Delete it?"), false, std::nullopt}}, QStringLiteral("Title")));
        EXPECT_EQ(answer, expected);
    }
    const DialogContent& content = host.shown.back();
    EXPECT_EQ(content.title, QStringLiteral("Title"));
    EXPECT_TRUE(content.dismissible);
    ASSERT_EQ(content.actions.size(), 2u);
    EXPECT_EQ(content.actions[0].label, QStringLiteral("Cancel"));
    EXPECT_EQ(content.actions[1].label, QStringLiteral("Confirm"));
    state->setDialogHost(nullptr);
}

TEST_F(StateTest, ADialogWithoutAHostFailsClearly) {
    DialogContent content;
    content.title = QStringLiteral("t");
    // The missing host surfaces as an exception when the task is run, rather than as an empty
    // answer that would look like a dismissal.
    EXPECT_THROW(runTask(state->showCommonDialog(content)), NoDialogHostError);
    EXPECT_THROW(runTask(state->showMessage({}, QStringLiteral("t"))), NoDialogHostError);
}

class FakeMessages final : public MessageManager {
public:
    QStringList texts;
    void message(const QString& text) override { texts << text; }
};

TEST_F(StateTest, NoticesReachTheMessageHostAndAreDroppedWithoutOne) {
    state->showNotifier(QStringLiteral("lost")); // no host: dropped
    FakeMessages messages;
    state->setMessageManager(&messages);
    // An empty text is dropped even though a host is set, which is why the final list holds a
    // single entry.
    state->showNotifier(QString());
    state->showNotifier(QStringLiteral("shown"));
    state->setMessageManager(nullptr);
    state->showNotifier(QStringLiteral("lost too"));
    EXPECT_EQ(messages.texts, QStringList{QStringLiteral("shown")});
}

} // namespace
} // namespace nuvora::test
