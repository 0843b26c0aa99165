#pragma once

#include "clash/clash_core.h"
#include "clash/clash_message.h"
#include "clash/clash_service.h"
#include "common/debouncer.h"
#include "common/request.h"
#include "common/system.h"
#include "controller/app_controller.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "providers/account_providers.h"
#include "providers/app_state_providers.h"
#include "providers/derived_providers.h"
#include "providers/settings_providers.h"
#include "state/global_state.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace nuvora::test {

// Keeps the notices the state hands to its message host.
class NoticeRecorder final : public MessageManager {
public:
    QStringList notices;
    void message(const QString& text) override { notices << text; }
};

// Counts the engine's "push for pending <method>" lines: with
// NUVORA_ENGINE_FAULT_PENDING_PUSH the engine sends one per request it got.
class PushCounter final : public AppMessageListener {
public:
    QStringList payloads;
    int count(const QString& method) const {
        return int(payloads.count(QStringLiteral("push for pending ") + method));
    }
    void onLog(const Log& log) override { payloads << log.payload; }
    void onDelay(const Delay&) override {}
    void onRequest(const TrackerInfo&) override {}
    void onLoaded(const QString&) override {}
};

// A state, a container and a controller of their own over the real engine
// program, which is started by `startEngine` (fault hooks are read then).
class ControllerTest : public testing::Test {
protected:
    QString root = TempEnv::current()->root();
    CommonPrint print;
    QStringList printed;
    NoticeRecorder notices;
    std::unique_ptr<ClashCore> core;
    // The settings file of this test, opened on first use; an unreadable one
    // is copied aside under a name of the fixed time `settingsClock`.
    QString settingsPath = root + QStringLiteral("/shared_preferences.json");
    QDateTime settingsClock = QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5));
    QStringList settingsWarnings;
    FileSecretStore secrets{root + QStringLiteral("/secrets")};
    std::unique_ptr<PreferencesStore> settingsStore;
    PreferencesStore& preferencesStore() {
        if (!settingsStore)
            settingsStore = std::make_unique<PreferencesStore>(
                settingsPath, secrets,
                PreferencesStore::Dependencies{[this](const QString& text) { settingsWarnings << text; },
                                               [this] { return settingsClock; }});
        return *settingsStore;
    }
    GlobalState state{GlobalState::Dependencies{[this]() -> ClashCore& { return *core; },
                                                [this]() -> PreferencesStore& { return preferencesStore(); },
                                                [this]() -> CommonPrint& { return print; },
                                                {}}};
    // What the container's account providers and the controller's account
    // calls use; no account client unless a test sets one.
    std::shared_ptr<AccountServices> account = std::make_shared<AccountServices>();
    ProviderContainer container{ProviderContainer::Dependencies{&state, [] { return false; }, account}};
    Debouncer debouncer;
    Logger log{logOptions()};
    ClashMessage messages;
    PushCounter pushes;
    std::unique_ptr<AppController> controller;

    void SetUp() override {
        print.setSink([this](const QString& line) { printed << line; });
        state.setMessageManager(&notices);
        messages.addListener(&pushes);
        controller = std::make_unique<AppController>(
            container,
            AppController::Dependencies{
                [this]() -> ClashCore& { return *core; }, [this]() -> Logger& { return log; },
                [this]() -> CommonPrint& { return print; }, [this]() -> Debouncer& { return debouncer; },
                [this]() -> System& { return *_system; }, [this]() -> ClashService& { return *_service; }});
    }

    void TearDown() override {
        controller.reset();
        messages.removeListener(&pushes);
        state.setMessageManager(nullptr);
        if (_service)
            runTask(_service->shutdown());
    }

    // Changes the application settings through their provider.
    void setAppSetting(const std::function<void(AppSettingProps&)>& change) {
        auto setting = container.hold(appSettingProvider);
        AppSettingProps next = setting->value();
        change(next);
        setting->set(next);
    }

    // The controller again, over `system` in place of the engine's own; the
    // engine stays the fixture's, once started.
    void rebuildControllerWith(System& system) {
        controller.reset();
        AppController::Dependencies dependencies;
        dependencies.core = [this]() -> ClashCore& { return *core; };
        dependencies.log = [this]() -> Logger& { return log; };
        dependencies.print = [this]() -> CommonPrint& { return print; };
        dependencies.debouncer = [this]() -> Debouncer& { return debouncer; };
        dependencies.system = [&system]() -> System& { return system; };
        dependencies.service = [this]() -> ClashService& { return core->clashInterface(); };
        controller = std::make_unique<AppController>(container, std::move(dependencies));
    }

    // Read by `startEngine`: the helper client's and the system services' settings.
    Request::Settings helperSettings = [] {
        Request::Settings helper;
        helper.helperBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:1")); // no helper: started directly
        return helper;
    }();
    System::Settings systemSettings;

    // `timeScale` multiplies the engine calls' time limits.
    void startEngine(double timeScale = 1.0) {
        _request = std::make_unique<Request>(helperSettings);
        _system =
            std::make_unique<System>(systemSettings, System::Dependencies{*_request, log, _enginePrint});
        ClashService::Settings settings;
        settings.corePath = QStringLiteral(NUVORA_TEST_ENGINE_PATH);
        settings.timeScale = timeScale;
        _service = std::make_unique<ClashService>(
            std::move(settings),
            ClashService::Dependencies{*_request, *_system, log, _enginePrint, messages});
        core = std::make_unique<ClashCore>(*_service);
        ASSERT_TRUE(spinUntil([&] { return _service->isConnected(); }, 10s));
        ASSERT_TRUE(runTask(core->init(false, 6), 20s));
    }

    // Makes profile "p" current, with the given choices.
    void useProfile(QMap<QString, QString> selectedMap = {},
                    std::optional<QString> groupName = std::nullopt) {
        Profile profile;
        profile.id = QStringLiteral("p");
        profile.selectedMap = std::move(selectedMap);
        profile.currentGroupName = std::move(groupName);
        container.hold(profilesProvider)->setProfile(profile);
        container.hold(currentProfileIdProvider)->set(QStringLiteral("p"));
    }
    std::optional<Profile> currentProfile() { return container.read(currentProfileProvider); }

    // The file log so far.
    QString logText() {
        log.flush();
        QString text;
        const QDir dir(root + QStringLiteral("/logs"));
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

private:
    static FileLogOutput::Options logOptions() {
        FileLogOutput::Options options;
        options.logsDirectory = TempEnv::current()->root() + QStringLiteral("/logs");
        return options;
    }
    CommonPrint _enginePrint;
    std::unique_ptr<Request> _request;
    std::unique_ptr<System> _system;
    std::unique_ptr<ClashService> _service;
};

} // namespace nuvora::test
