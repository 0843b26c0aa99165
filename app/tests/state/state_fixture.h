#pragma once

#include "clash/clash_core.h"
#include "clash/clash_message.h"
#include "clash/clash_service.h"
#include "common/app_path.h"
#include "common/request.h"
#include "common/system.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "state/global_state.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "support/env_var.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QUrl>

#include <memory>

namespace nuvora::test {

// A debug print of its own that keeps what it was given.
class PrintCapture final {
public:
    CommonPrint print;
    QStringList lines;
    PrintCapture() {
        print.setSink([this](const QString& line) { lines << line; });
    }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;
};

// A state over a settings file in the test's folder, a debug print of its own
// and, once `startEngine` ran, the real engine program as a child.
class StateTest : public testing::Test {
protected:
    QString root = TempEnv::current()->root();
    QString preferencesPath = root + QStringLiteral("/home/shared_preferences.json");
    FileSecretStore secrets{root + QStringLiteral("/secrets")};
    std::unique_ptr<PreferencesStore> preferences = makePreferences();
    PrintCapture capture;
    PackageInfo package{QStringLiteral("Nuvora"), QStringLiteral("1.2.3"), QStringLiteral("45")};
    std::unique_ptr<GlobalState> state = makeState();

    std::unique_ptr<PreferencesStore> makePreferences() {
        return std::make_unique<PreferencesStore>(preferencesPath, secrets,
                                                  PreferencesStore::Dependencies{[](const QString&) {}, {}});
    }
    std::unique_ptr<GlobalState> makeState() {
        return std::make_unique<GlobalState>(GlobalState::Dependencies{
            [this]() -> ClashCore& { return *core; },
            [this]() -> PreferencesStore& { return *preferences; },
            [this]() -> CommonPrint& { return capture.print; },
            package,
        });
    }

    // The engine at its real path; nothing listens on the helper's port, so it
    // is started directly. Waits until it has connected.
    void startEngine() {
        Request::Settings helper;
        helper.helperBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
        _request = std::make_unique<Request>(std::move(helper));
        _system =
            std::make_unique<System>(System::Settings{}, System::Dependencies{*_request, _log, _enginePrint});
        ClashService::Settings settings;
        settings.corePath = QStringLiteral(NUVORA_TEST_ENGINE_PATH);
        _service = std::make_unique<ClashService>(
            std::move(settings),
            ClashService::Dependencies{*_request, *_system, _log, _enginePrint, _messages});
        core = std::make_unique<ClashCore>(*_service);
        ASSERT_TRUE(spinUntil([&] { return _service->isConnected(); }, 10s));
    }

    void TearDown() override {
        // Nothing of the loop may outlive the engine it calls.
        if (state)
            state->stopUpdateTasks();
        if (_service)
            runTask(_service->shutdown());
    }

    std::unique_ptr<ClashCore> core;

private:
    static FileLogOutput::Options logOptions() {
        FileLogOutput::Options options;
        options.logsDirectory = TempEnv::current()->root() + QStringLiteral("/logs");
        return options;
    }
    Logger _log{logOptions()};
    CommonPrint _enginePrint;
    ClashMessage _messages;
    std::unique_ptr<Request> _request;
    std::unique_ptr<System> _system;
    std::unique_ptr<ClashService> _service;
};

} // namespace nuvora::test
