#pragma once

// The one object through which screens, the tray, timers and the manager
// wrappers act on the running client. It holds no profile data of its own: it
// reads providers, asks the engine facade to act and writes results back.

#include "async/error.h"
#include "controller/shell.h"
#include "models/engine_view.h"
#include "models/protocol.h"
#include "models/result.h"
#include "providers/reactive.h"
#include "state/global_state.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace nuvora {

class API;
class ClashCore;
class ClashService;
class CommonPrint;
class Debouncer;
class ErrorLogHook;
class Logger;
class System;

// The name the service's node configurations give their proxy, and the group
// that holds it in rule mode.
inline const QString kServiceProxyName = QStringLiteral("0Proxy");
inline const QString kGlobalGroupName = QStringLiteral("GLOBAL");

class AppController final : public AppControllerInterface {
    Q_DISABLE_COPY_MOVE(AppController)

public:
    // Each is asked for on use; none given: the process-wide one.
    struct Dependencies {
        std::function<ClashCore&()> core;
        std::function<Logger&()> log;
        std::function<CommonPrint&()> print;
        std::function<Debouncer&()> debouncer;
        std::function<System&()> system;
        std::function<ClashService&()> service;
    };

    explicit AppController(ProviderContainer& ref, Dependencies dependencies = {});
    ~AppController() override;

    ProviderContainer& ref() const { return _ref; }

    const Shell& shell() const { return _shell; }
    void setShell(Shell shell) { _shell = shell; }

    // False once the client is shutting down; guarded work then stops.
    bool isMounted() const { return _mounted; }
    void setMounted(bool mounted) { _mounted = mounted; }

    // Runs user-triggered work: the busy flag is on while it runs (a nested
    // run turns it off when it ends, before the outer one), a failure is
    // logged and handed to the notice channel, and the caller gets none.
    template <typename T>
    QCoro::Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>>
    safeRun(std::function<QCoro::Task<T>()> task);

    // Configuration updates of the running engine.
    QCoro::Task<> updateClashConfig();
    void updateClashConfigDebounce();

    // Groups of the running engine: at most three calls while the list is
    // empty, no pause; three empty answers or an error leave an empty list.
    QCoro::Task<> updateGroups();
    void updateGroupsDebounce();

    // Selects the service proxy for the current mode; not awaited.
    void autoSelectProxy();
    QCoro::Task<bool> autoChangeRuleProxy();
    QCoro::Task<bool> autoChangeGlobalProxy();
    QCoro::Task<> changeProxy(QString groupName, QString proxyName);
    void updateCurrentSelectedMap(const QString& groupName, const QString& proxyName);
    void updateCurrentGroupName(const QString& groupName);
    // Stores the mode; the engine gets it through the update-parameter listener.
    void changeMode(Mode mode);
    void setDelay(const Delay& delay);
    void setProfile(const Profile& profile);
    void addCheckIpNumDebounce();

    // AppControllerInterface
    void updateRunTime() override;
    void addLog(const Log& log) override;

    // --- Profiles and the configuration apply (app_controller_profiles.cpp) ---
    // Each apply answers whether the engine took the configuration.
    QCoro::Task<bool> applyProfile(bool silence = false);
    void applyProfileDebounce(bool silence = false);
    QCoro::Task<bool> setupClashConfig();
    QCoro::Task<> updateProviders();
    QCoro::Task<bool> switchProfile(QString id);
    void handleChangeProfile();
    QCoro::Task<> addProfileFormString(QString text, QString id, QString label);
    QCoro::Task<> addProfileFormURL(QString url);
    QCoro::Task<> addProfile(Profile profile);
    QCoro::Task<> updateProfile(Profile profile);
    QCoro::Task<> autoUpdateProfiles();
    QCoro::Task<> deleteProfile(QString id);
    QCoro::Task<> clearEffect(QString id);
    QCoro::Task<> clearAllProfile();
    std::optional<qint64> appliedProfileStamp() const { return _appliedProfileStamp; }

    // --- The engine and the run (app_controller_profiles.cpp) ---
    // A new engine process, initialised and given the profile again; the run
    // goes on when it was started.
    QCoro::Task<> restartCore();
    // Starts or stops the run. Stopping always leaves no run time, an empty
    // traffic list and zero totals, whatever the engine answers.
    QCoro::Task<> updateStatus(bool start);
    void updateStart();
    QCoro::Task<> updateTraffic();
    void updateTun();
    void updateSystemProxy();

    // --- Start-up, exit, the shell and the account (app_controller_status.cpp) ---
    QCoro::Task<> init();
    QCoro::Task<> handleExit();
    QCoro::Task<> handleBackOrExit();
    void backBlock();
    void unBackBlock();
    QCoro::Task<> savePreferences();
    void savePreferencesDebounce();
    QCoro::Task<> updateTray();
    void updateBrightness();
    void toPage();
    QCoro::Task<> updateLocalIp();
    // `context`: the screen that asked; nothing is shown once it is gone.
    void checkUpdate(QPointer<QObject> context, bool showToast = false);
    // The check itself, for a caller that waits for it to end (a dialog shown
    // ends when it closes).
    QCoro::Task<> runUpdateCheck(QPointer<QObject> context, bool showToast);
    void initLink();
    bool isLogin() const;
    QCoro::Task<> deviceLogin();
    QCoro::Task<> reLogin();
    QCoro::Task<> getProfile();
    QCoro::Task<> clearProfile();
    // Through the shell's toaster; only logged while there is none.
    void showToast(const QString& text);

    // What `handleExit` arms first: it must end the process `hardExitDelay`
    // later whatever still runs. None: ExitWatchdog with our engine child.
    static constexpr std::chrono::milliseconds hardExitDelay{300};
    void setHardExit(std::function<void()> hardExit) { _hardExit = std::move(hardExit); }

private:
    // Profiles and the engine (app_controller_profiles.cpp). Each bool:
    // whether the engine took the configuration.
    QCoro::Task<bool> _applyProfile();
    QCoro::Task<bool> _setupClashConfig();
    // TUN wanted and not in force asks for the helper service: at most one
    // prompt for applies that overlap, none within the restart an install caused.
    QCoro::Task<Result<bool>> _requestAdmin(bool wanted);
    QCoro::Task<bool> _initCore();
    QCoro::Task<bool> setupOnce();
    QCoro::Task<> addFromText(QString text, QString id, QString label);
    QCoro::Task<> addFromUrl(QString url);
    struct ProfileWork;
    ProfileWork& profileWork();
    std::shared_ptr<ProfileWork> _profileWork;
    // Start-up (app_controller_status.cpp).
    QCoro::Task<> _initStatus();
    QCoro::Task<> _handlePreference();
    QCoro::Task<> _confirmLink(QString url);
    API* accountApi() const;
    std::function<void()> _hardExit;
    std::shared_ptr<ErrorLogHook> _errorHook;
    // Held weakly by the delayed saves and the link subscription, which must
    // never reach a controller that is gone.
    std::shared_ptr<bool> _lifetime = std::make_shared<bool>(true);

    QCoro::Task<> _updateClashConfig();
    QCoro::Task<> refreshGroups();
    ClashCore& core() const;
    Logger& log() const;
    CommonPrint& print() const;
    Debouncer& debouncer() const;
    void setLoading(bool loading);
    void reportFailure(const QString& text);
    // "当前节点 [group,proxy]" for the current profile.
    void logCurrentChoice(const Profile& profile);

    System& system() const;
    ClashService& service() const;

    ProviderContainer& _ref;
    Dependencies _dependencies;
    Shell _shell;
    bool _mounted = true;
    std::optional<qint64> _appliedProfileStamp;
};

namespace detail {
QString failureText(const std::exception_ptr& error);
} // namespace detail

template <typename T>
QCoro::Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>>
AppController::safeRun(std::function<QCoro::Task<T>()> task) {
    using Answer = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    if (!isMounted()) {
        setLoading(false);
        co_return Answer{};
    }
    setLoading(true);
    Answer answer{};
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task();
            answer = true;
        } else {
            answer.emplace(co_await task());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        reportFailure(detail::failureText(failure));
    setLoading(false);
    co_return answer;
}

} // namespace nuvora
