// Start-up, exit, the shell's small requests and the account calls.

#include "controller/app_controller.h"

#include "async/future.h"
#include "clash/clash_core.h"
#include "clash/clash_service.h"
#include "common/auto_launch.h"
#include "common/debouncer.h"
#include "common/link_manager.h"
#include "common/system.h"
#include "common/utils.h"
#include "controller/error_log_hook.h"
#include "controller/exit_watchdog.h"
#include "l10n/app_localizations.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "network/api.h"
#include "providers/account_providers.h"
#include "providers/app_state_providers.h"
#include "providers/derived_providers.h"
#include "providers/settings_providers.h"
#include "proxy/system_proxy_plugin.h"
#include "storage/preferences_store.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace nuvora {

namespace {

constexpr auto kLoginRoute = "/login";

// Service-given download addresses and deep-link profile addresses are opened
// or fetched only as web addresses.
bool isWebAddress(const QString& text) {
    // Strict parsing turns malformed text into an invalid URL instead of quietly repairing it, so
    // the check judges the address as it was given.
    return isWebUrl(QUrl(text, QUrl::StrictMode));
}

Brightness platformBrightness() {
    // The palette belongs to the GUI application; under a plain QCoreApplication, or with no
    // application at all, the answer is light.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return Brightness::light;
    // Lightness runs from 0 to 255: a window colour of 30 gives dark, 240 gives light, and exactly
    // 128 counts as light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Brightness::dark
                                                                                : Brightness::light;
}

DialogTextPart plainText(QString text) {
    DialogTextPart part;
    part.text = std::move(text);
    return part;
}

// The update dialog's two results.
const QString kCancelled = QStringLiteral("cancel");
const QString kDownload = QStringLiteral("download");

} // namespace

// Start-up

QCoro::Task<> AppController::init() {
    // Failures nobody waits for from now on reach the file log.
    Logger* errorLog = &log();
    // Destroying the old hook first puts the earlier message handler back before the new hook
    // installs itself, so a repeated start-up does not stack hooks.
    _errorHook.reset();
    _errorHook = std::make_shared<ErrorLogHook>(
        [errorLog](const QString& message, const QString& detail) { errorLog->error(message, detail); });
    // Not awaited: start-up goes on while the tray updates, and a failure there reaches the log
    // through the hook just installed.
    detached(updateTray());
    // The core is awaited before the status, because the status step may start it running at once.
    co_await _initCore();
    co_await _initStatus();
    // Read once, after both awaits: launch registration and window visibility below use this one
    // snapshot.
    const AppSettingProps settings = _ref.read(appSettingProvider);
    autoLaunch().updateStatus(settings.autoLaunch);
    detached(autoUpdateProfiles());
    if (_shell.window) {
        if (settings.silentLaunch)
            _shell.window->hide();
        else
            _shell.window->show();
    }
    // Returns at once when the settings store is usable; otherwise it runs the whole exit
    // sequence, which clears `_mounted`, so the ready flag below is never set.
    co_await _handlePreference();
    // An unusable settings file ends the client instead.
    if (!isMounted())
        co_return;
    _ref.hold(initProvider)->set(true);
}

QCoro::Task<> AppController::_initStatus() {
    // Something already running stays running even with autoRun off: isStart true and autoRun
    // false still gives true. Only when both are false is a stop requested.
    const bool start = _ref.state().isStart() || _ref.read(appSettingProvider).autoRun;
    co_await updateStatus(start);
}

QCoro::Task<> AppController::_handlePreference() {
    PreferencesStore& store = _ref.state().preferences();
    const bool open = co_await store.isInit();
    if (open)
        co_return;
    const AppLocalizations& texts = appLocalizations();
    // Stays empty when the dialog throws, which counts as no consent: the file is kept.
    std::optional<bool> confirmed;
    try {
        QList<DialogTextPart> message{plainText(texts.cacheCorrupt())};
        confirmed = co_await _ref.state().showMessage(std::move(message), texts.tip());
    } catch (const std::exception& e) {
        log().error(QStringLiteral("the unusable settings file could not be reported"),
                    QString::fromUtf8(e.what()));
    }
    // Only a file: whatever else stands in its place is not ours to remove.
    if (confirmed == true && QFileInfo(store.path()).isFile() && !QFile::remove(store.path()))
        log().error(QStringLiteral("the settings file could not be deleted"), store.path());
    // Reached whatever the answer was; consent decides only about deleting the file, not about
    // leaving.
    co_await handleExit();
}

// Exit

QCoro::Task<> AppController::handleExit() {
    // Cleared before anything is awaited, so that coroutines resuming during shutdown see it and
    // leave the providers and the navigator alone.
    _mounted = false;
    // Set up ahead of the first shutdown step, so that a step that hangs is covered too. An
    // injected `_hardExit` takes the place of the watchdog, which is given the engine's process
    // id.
    if (_hardExit)
        _hardExit();
    else
        ExitWatchdog::arm(hardExitDelay, service().enginePid());
    // The exception is kept rather than handled in place because C++ forbids co_await inside a
    // catch block, and the exit below has to be awaited.
    std::exception_ptr failure;
    try {
        // One try covers all four steps, so a throw skips those after it: if saving throws, the
        // flush and the exit come next. The proxy is switched off while the core is still up, and
        // the service goes last.
        co_await savePreferences();
        [[maybe_unused]] const std::optional<bool> proxyOff = co_await proxy().stopProxy();
        co_await core().shutdown();
        [[maybe_unused]] const bool closed = co_await service().destroy();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        log().error(QStringLiteral("exit: a shutdown step failed"), detail::failureText(failure));
    // Flushed after the failure has been logged and before the process may end, so that the entry
    // is not lost.
    log().flush();
    co_await system().exit();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> AppController::handleBackOrExit() {
    // A block outranks both outcomes: while it is set, the request neither minimizes nor exits.
    if (_ref.read(backBlockProvider))
        co_return;
    if (_ref.read(appSettingProvider).minimizeOnExit) {
        // Minimizing bypasses handleExit, which does its own saving, so the settings are saved
        // here.
        co_await savePreferences();
        co_await system().back();
        co_return;
    }
    co_await handleExit();
}

void AppController::backBlock() {
    // A flag and not a counter: after two calls to backBlock, a single unBackBlock lifts the
    // block.
    _ref.hold(backBlockProvider)->set(true);
}

void AppController::unBackBlock() {
    _ref.hold(backBlockProvider)->set(false);
}

QCoro::Task<> AppController::savePreferences() {
    print().log(QStringLiteral("save preferences"));
    // Copied before the save suspends, so a change made meanwhile belongs to a later save. A false
    // result is only logged; an exception goes on to the caller.
    const Config config = _ref.state().config();
    const bool saved = co_await _ref.state().preferences().saveConfig(config);
    if (!saved)
        log().warning(QStringLiteral("the settings could not be saved"));
}

void AppController::savePreferencesDebounce() {
    // The delayed call can fire after the controller is gone. The weak pointer expires with
    // `_lifetime` and is tested before `this` is used.
    const std::weak_ptr<bool> alive = _lifetime;
    debouncer().call(FunctionTag::savePreferences, [this, alive] {
        if (!alive.expired())
            detached(savePreferences());
    });
}

// The shell's small requests

QCoro::Task<> AppController::updateTray() {
    if (!_shell.tray)
        co_return;
    const TrayState state = _ref.read(trayStateProvider);
    co_await _shell.tray->update(state);
}

void AppController::updateBrightness() {
    const std::weak_ptr<bool> alive = _lifetime;
    // After the current frame: the platform reports its new value by then.
    QTimer::singleShot(0, [this, alive] {
        if (!alive.expired())
            _ref.hold(systemBrightnessProvider)->set(platformBrightness());
    });
}

void AppController::toPage() {
    _ref.hold(currentPageLabelProvider)->set(PageLabel::profiles);
}

QCoro::Task<> AppController::updateLocalIp() {
    if (!_ref.canFetchIp())
        co_return;
    const std::weak_ptr<bool> alive = _lifetime;
    // Emptied first, so the old address is not shown during the 300 ms wait. When fetching is not
    // allowed, the method has already returned and the previous value stays.
    _ref.hold(localIpProvider)->set(std::nullopt);
    co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    if (alive.expired())
        co_return;
    // Permission is asked again because it may have changed during the wait.
    const std::optional<QString> address = utils().getLocalIpAddress(_ref.canFetchIp());
    if (isMounted())
        _ref.hold(localIpProvider)->set(address);
}

void AppController::showToast(const QString& text) {
    if (_shell.toaster)
        _shell.toaster->toast(text);
    else
        print().log(QStringLiteral("toast: ") + text);
}

void AppController::checkUpdate(QPointer<QObject> context, bool showToast) {
    detached(runUpdateCheck(std::move(context), showToast));
}

QCoro::Task<> AppController::runUpdateCheck(QPointer<QObject> context, bool showToast) {
    const std::weak_ptr<bool> alive = _lifetime;
    Logger* errorLog = &log();
    try {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0)); // after the current frame
        if (alive.expired())
            co_return;
        API* api = accountApi();
        if (!api)
            throw Error("there is no account client");
        const UpdateConfig update = co_await api->checkUpdate();
        // A QPointer becomes null when its object is destroyed, so an answer arriving after the
        // requesting object has gone opens no dialog. A null context passed in ends here as well.
        if (alive.expired() || !context)
            co_return;
        const AppLocalizations& texts = appLocalizations();
        if (!update.needUpdate) {
            // With showToast false, a check that finds nothing new ends without a word.
            if (showToast)
                this->showToast(texts.checkUpdateError());
            co_return;
        }
        const QString downloadUrl = update.downloadUrl;
        // Looked up when pressed: the opener may have changed meanwhile.
        const auto download = [this, alive, downloadUrl] {
            if (alive.expired() || downloadUrl.isEmpty())
                return;
            if (!isWebAddress(downloadUrl)) {
                log().warning(QStringLiteral("a download address that is not http or https was not opened"));
                return;
            }
            if (!_shell.opener || !_shell.opener->open(QUrl(downloadUrl)))
                log().warning(QStringLiteral("the download address could not be opened"));
        };
        DialogContent dialog;
        dialog.title = texts.discoverNewVersion();
        dialog.message = {plainText(texts.latestVersion(update.latestVersion))};
        // A forced update can be neither dismissed nor left: its download button keeps it open.
        dialog.dismissible = !update.forceUpdate;
        // The forced button runs `download` itself at each press. The optional one only closes the
        // dialog with a result, and the opening happens after the await below.
        if (update.forceUpdate) {
            dialog.actions.push_back(DialogAction::staying(texts.goDownload(), download));
        } else {
            dialog.actions.push_back(DialogAction::closing(texts.cancel(), kCancelled));
            dialog.actions.push_back(DialogAction::closing(texts.goDownload(), kDownload));
        }
        const std::optional<QVariant> chosen = co_await _ref.state().showCommonDialog(std::move(dialog));
        // Dismissal yields no value and cancelling yields another string, so neither opens the
        // address.
        if (chosen && chosen->toString() == kDownload)
            download();
    } catch (const std::exception& e) {
        if (!alive.expired())
            errorLog->error(QStringLiteral("检查更新失败"), QString::fromUtf8(e.what()));
    }
}

void AppController::initLink() {
    const std::weak_ptr<bool> alive = _lifetime;
    linkManager().initAppLinksListen([this, alive](const QString& url) {
        if (!alive.expired())
            detached(_confirmLink(url));
    });
}

// The address is taken by value: a coroutine keeps its own copy in its frame, whereas the
// listener's reference may dangle once the dialog suspends.
QCoro::Task<> AppController::_confirmLink(QString url) {
    // The address carries the subscription's token: it is never logged.
    if (!isWebAddress(url)) {
        log().warning(QStringLiteral("a profile link that is not http or https was refused"));
        co_return;
    }
    const std::weak_ptr<bool> alive = _lifetime;
    const AppLocalizations& texts = appLocalizations();
    QList<DialogTextPart> message{
        plainText(texts.doYouWantToPass()),
        DialogTextPart{QLatin1Char(' ') + url + QLatin1Char(' '), true, QStringLiteral("primary")},
        plainText(texts.create() + texts.profile()),
    };
    std::optional<bool> confirmed;
    try {
        confirmed = co_await _ref.state().showMessage(std::move(message), texts.add() + texts.profile());
    } catch (const std::exception& e) {
        if (!alive.expired())
            log().error(QStringLiteral("a profile link could not be confirmed"), QString::fromUtf8(e.what()));
        co_return;
    }
    // Only an explicit yes continues; a refusal and a dialog closed without an answer both end
    // here.
    if (alive.expired() || confirmed != true)
        co_return;
    print().log(QStringLiteral("profile link confirmed, adding it"));
    detached(addProfileFormURL(url));
}

// The account

API* AppController::accountApi() const {
    // Null both when no account services are held and when they carry no client, so callers need a
    // single test.
    const AccountServices* account = _ref.account();
    return account ? account->api : nullptr;
}

bool AppController::isLogin() const {
    return _shell.accountUser && _shell.accountUser->isLogin();
}

QCoro::Task<> AppController::deviceLogin() {
    // Signed in: the logout ends in a device login of its own.
    if (AccountUserSide* user = _shell.accountUser; user && user->isLogin()) {
        co_await user->logout();
        co_return;
    }
    API* api = accountApi();
    if (!api) {
        log().warning(QStringLiteral("device login: there is no account client"));
        co_return;
    }
    // A false result is not reported here; an exception reaches the caller.
    [[maybe_unused]] const bool signedIn = co_await api->deviceLogin();
}

QCoro::Task<> AppController::reLogin() {
    const std::weak_ptr<bool> alive = _lifetime;
    // The login page follows whatever deviceLogin achieved, as its outcome is not examined, but an
    // exception skips the page. The wait may outlast the controller, hence the checks before
    // navigating.
    co_await deviceLogin();
    if (alive.expired() || !isMounted())
        co_return;
    if (_shell.navigator)
        _shell.navigator->push(QString::fromLatin1(kLoginRoute));
}

QCoro::Task<> AppController::getProfile() {
    // A missing user is a normal outcome: it is logged as information and the task completes
    // without error.
    if (!_shell.accountUser) {
        log().info(QStringLiteral("account: profile load skipped, no account user is held"));
        co_return;
    }
    co_await _shell.accountUser->getProfileFromNet();
}

QCoro::Task<> AppController::clearProfile() {
    if (!_shell.accountUser) {
        log().info(QStringLiteral("account: clear skipped, no account user is held"));
        co_return;
    }
    co_await _shell.accountUser->forceClear();
}

} // namespace nuvora
