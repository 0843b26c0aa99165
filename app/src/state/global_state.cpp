/*
 * Keeps the process-wide records and drives a self-rearming loop of update tasks. Start-up loads
 * the settings, merges legacy engine settings into them and then loads the locale. Starting sets
 * the start time, awaits the listener and runs a pass; each pass arms a one-shot timer for the
 * next while the start time is set. That start time is the loop's on/off switch and is tested
 * again after each wait, since a stop may come in between. Notices, dialogs and log lines go to
 * registered hosts.
 */
#include "state/global_state.h"

#include "async/future.h"
#include "clash/clash_core.h"
#include "common/request.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_resolver.h"
#include "log/common_print.h"
#include "state/preferences.h"
#include "storage/preferences_store.h"

#include <QGuiApplication>
#include <QPalette>

#include <exception>
#include <utility>

#ifndef NUVORA_VERSION_NAME
// Fallback for a build that defines no version; it must be a string literal because QStringLiteral
// takes nothing else.
#define NUVORA_VERSION_NAME "0.0.0"
#endif
#ifndef NUVORA_BUILD_NUMBER
#define NUVORA_BUILD_NUMBER "0"
#endif

namespace nuvora {

namespace {

// Counted from the end of a pass: one that takes 0.4 seconds begins again 1.4 seconds after it
// began.
constexpr auto kPassGap = std::chrono::seconds(1);

// Qt 6.4 has no colour-scheme query: a dark window colour means a dark theme.
Brightness platformBrightness() {
    // The palette belongs to a GUI application; under a plain core application, or none, the
    // answer is light.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return Brightness::light;
    // Lightness runs from 0 to 255, so 127 is dark and 128 is light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Brightness::dark
                                                                                : Brightness::light;
}

} // namespace

void StateMirrorAccess::writeConfig(GlobalState& state, Config config) {
    state._config = std::move(config);
}

void StateMirrorAccess::writeAppState(GlobalState& state, AppState appState) {
    state._appState = std::move(appState);
}

GlobalState::GlobalState(Dependencies dependencies)
    : _dependencies(std::move(dependencies))
    , _updateTimer(std::make_unique<QTimer>()) {
    // A one-shot timer is inactive by the time its timeout is emitted, so the pending check in
    // `startUpdateTasks` lets that call through.
    _updateTimer->setSingleShot(true);
    // The gap is part of the period the tests and the run time rely on.
    _updateTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(_updateTimer.get(), &QTimer::timeout, [this] { detached(startUpdateTasks()); });
}

GlobalState::~GlobalState() {
    // The sink captures this object, so it must be removed before the object goes.
    if (_controllerReady)
        _dependencies.print().setSink({});
}

QCoro::Task<> GlobalState::initApp(int version) {
    _expectedHelperReply = nuvora::expectedHelperReply();
    _appState = AppState::initial(version, platformBrightness());
    // No dynamic-colour service on this platform: nothing to ask.
    co_await init();
}

QCoro::Task<> GlobalState::init() {
    _packageInfo = _dependencies.packageInfo;
    std::optional<Config> stored = co_await _dependencies.preferences().getConfig();
    Config config = stored ? std::move(*stored) : Config();
    // Set before the wait below, so the stored settings are readable meanwhile; the migration
    // replaces them only when legacy settings exist.
    _config = config;
    co_await migrateOldData(std::move(config));
    loadStoredLocale(_config.appSetting.locale);
}

QCoro::Task<> GlobalState::migrateOldData(Config config) {
    PreferencesStore& store = _dependencies.preferences();
    std::optional<ClashConfig> legacy = co_await store.getClashConfig();
    if (!legacy)
        co_return;
    config.patchClashConfig = std::move(*legacy);
    _config = config;
    // One write holds both the merged settings and the legacy key's removal.
    detached(store.saveMigratedConfig(std::move(config)));
}

QCoro::Task<> GlobalState::handleStart(std::optional<std::vector<UpdateTask>> tasks) {
    // A second start while started keeps the first start time, so the running time does not begin
    // again.
    if (!_startedAt)
        _startedAt = QDateTime::currentDateTime();
    co_await _dependencies.core().startListener();
    // A stop that came while the listener started wins; a start after it runs its own.
    if (!_startedAt)
        co_return;
    co_await startUpdateTasks(std::move(tasks));
}

QCoro::Task<> GlobalState::startUpdateTasks(std::optional<std::vector<UpdateTask>> tasks) {
    // Given tasks are ignored while a next pass is pending, as this returns before taking them;
    // during a running pass they are stored for the following one.
    if (isUpdatePending())
        co_return;
    if (tasks)
        _updateTasks = std::move(*tasks);
    // The running pass arms the next one itself: a second pass now would make two loops.
    if (_passRunning)
        co_return;
    co_await executorUpdateTask();
    armNextPass();
}

QCoro::Task<> GlobalState::executorUpdateTask() {
    // A snapshot: tasks replaced during the pass apply from the next one.
    const std::vector<UpdateTask> tasks = _updateTasks;
    _passRunning = true;
    for (const UpdateTask& task : tasks) {
        std::exception_ptr failure;
        // Caught per task, so a failure cannot leave `_passRunning` set, which would block every
        // later pass.
        try {
            co_await task();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            _dependencies.print().log(QStringLiteral("update task failed: ") +
                                      QString::fromStdString(errorMessage(failure)));
    }
    _passRunning = false;
}

// A stop during the pass has cleared the start time, so nothing is armed. After a stop and a new
// start it is set again, and this arms the single loop.
void GlobalState::armNextPass() {
    // Only while started, whatever stops and starts came during the pass.
    if (_startedAt && !_updateTimer->isActive())
        _updateTimer->start(kPassGap);
}

void GlobalState::stopUpdateTasks() {
    // Affects only the armed timer; a pass already running goes on to its end.
    _updateTimer->stop();
}

bool GlobalState::isUpdatePending() const {
    return _updateTimer->isActive();
}

QCoro::Task<> GlobalState::handleStop() {
    // Cleared before the wait, so a start still awaiting the listener, or a pass that ends
    // meanwhile, sees the stop.
    _startedAt.reset();
    co_await _dependencies.core().stopListener();
    stopUpdateTasks();
    if (_appController)
        _appController->updateRunTime();
}

bool GlobalState::isStart() const {
    // Strictly earlier: asked within the same millisecond as the start, this still answers false.
    return _startedAt && *_startedAt < QDateTime::currentDateTime();
}

QString GlobalState::ua() const {
    if (const auto& ua = _config.patchClashConfig.globalUa)
        return *ua;
    return defaultUserAgent();
}

void GlobalState::setAppController(AppControllerInterface* controller) {
    _appController = controller;
    // The sink is installed once. It reads `_appController` for each line, so a later controller
    // needs no new sink, and lines are dropped while none is set.
    if (!controller || _controllerReady)
        return;
    _controllerReady = true;
    _dependencies.print().setSink([this](const QString& line) {
        if (_appController)
            _appController->addLog(Log::app(line));
    });
}

void GlobalState::showNotifier(const QString& text) {
    if (text.isEmpty() || !_messageManager)
        return;
    _messageManager->message(text);
}

QCoro::Task<std::optional<QVariant>> GlobalState::showCommonDialog(DialogContent content) {
    // Thrown inside a coroutine, so the error reaches the caller when it awaits the task.
    if (!_dialogHost)
        throw NoDialogHostError("no dialog host is registered: dialogs need the main window");
    co_return co_await _dialogHost->show(std::move(content));
}

QCoro::Task<std::optional<bool>> GlobalState::showMessage(QList<DialogTextPart> message, QString title) {
    const AppLocalizations& texts = appLocalizations();
    DialogContent content;
    content.title = std::move(title);
    content.message = std::move(message);
    content.actions.push_back(DialogAction::closing(texts.cancel(), false));
    content.actions.push_back(DialogAction::closing(texts.confirm(), true));
    const std::optional<QVariant> result = co_await showCommonDialog(std::move(content));
    // Keeps a dismissed dialog apart from Cancel, which would answer false.
    if (!result)
        co_return std::nullopt;
    co_return result->toBool();
}

GlobalState& globalState() {
    // Never destroyed: a pass or a dialog may still be pending at exit.
    static auto* instance = new GlobalState(GlobalState::Dependencies{
        []() -> ClashCore& { return clashCore(); },
        []() -> PreferencesStore& { return preferences(); },
        []() -> CommonPrint& { return commonPrint(); },
        PackageInfo{QStringLiteral("Nuvora"), QStringLiteral(NUVORA_VERSION_NAME),
                    QStringLiteral(NUVORA_BUILD_NUMBER)},
    });
    return *instance;
}

} // namespace nuvora
