/*
 * Connects the engine to the application in both directions. Messages pushed by the engine arrive
 * through the listener methods and end up in the log, request and provider stores or in the
 * controller, while changes of derived values and settings go out to the engine or the controller.
 * Delay results and loaded providers both lead to the controller's debounced group refresh, the
 * former through a further debounce here. The destructor undoes the registrations, since the
 * dispatcher and the debouncer can outlive the manager.
 */
#include "manager/clash_manager.h"

#include "async/future.h"
#include "clash/clash_core.h"
#include "common/debouncer.h"
#include "controller/app_controller.h"
#include "providers/app_state_providers.h"
#include "providers/derived_providers.h"
#include "providers/settings_providers.h"

#include <QPointer>

#include <optional>
#include <utility>

namespace nuvora {

ClashManager::ClashManager(ProviderContainer& ref, AppController& controller)
    : ClashManager(ref, controller, Dependencies{}, Settings{}) {}

ClashManager::ClashManager(ProviderContainer& ref, AppController& controller, Dependencies dependencies,
                           Settings settings)
    : _ref(ref)
    , _controller(controller)
    , _dependencies(std::move(dependencies))
    , _settings(settings) {
    if (!_dependencies.core)
        _dependencies.core = []() -> ClashCore& { return clashCore(); };
    // The `nuvora::` prefix is needed: inside the class a bare `debouncer()` names the member
    // function, which cannot be called without an object.
    if (!_dependencies.debouncer)
        _dependencies.debouncer = []() -> Debouncer& { return nuvora::debouncer(); };
    if (!_dependencies.messages)
        _dependencies.messages = &clashMessage();
    _dependencies.messages->addListener(this);

    using NeedSetup = Computed<VM3<std::optional<QString>, std::optional<QString>, std::optional<Dns>>>;
    _subscriptions.push_back(
        _ref.listen(needSetupProvider, [this](const NeedSetup::value_type*, const NeedSetup::value_type&) {
            _controller.handleChangeProfile();
        }));
    _subscriptions.push_back(_ref.listen(coreStateProvider, [this](const CoreState*, const CoreState& next) {
        detached(core().setState(next));
    }));
    _subscriptions.push_back(
        _ref.listen(updateParamsProvider, [this](const UpdateParams*, const UpdateParams&) {
            _controller.updateClashConfigDebounce();
        }));
    // The settings record changes for many reasons; only a change of this one
    // field switches the engine's log.
    _subscriptions.push_back(
        _ref.listen(appSettingProvider, [this](const AppSettingProps* previous, const AppSettingProps& next) {
            // A change from false to true starts the log and true to false stops it. A null
            // `previous` passes the test, so the current value is then applied as it is.
            if (previous && previous->openLogs == next.openLogs)
                return;
            if (next.openLogs)
                core().startLog();
            else
                core().stopLog();
        }));
}

ClashManager::~ClashManager() {
    // Leaving the dispatcher comes before the cancel, so no later delay result can schedule the
    // refresh again. The cancel itself is needed because the pending call holds a plain `this`.
    _dependencies.messages->removeListener(this);
    _subscriptions.clear();
    debouncer().cancel(FunctionTag::updateDelay);
}

ClashCore& ClashManager::core() const {
    return _dependencies.core();
}

Debouncer& ClashManager::debouncer() const {
    return _dependencies.debouncer();
}

void ClashManager::onLog(const Log& log) {
    _ref.hold(logsProvider)->addLog(log);
    if (log.logLevel == LogLevel::error)
        _ref.state().showNotifier(log.payload);
}

// Each result is stored at once, but each also restarts the wait for the refresh. With the default
// 5000 ms, results at 0, 1 and 3 seconds give one call at 8 seconds.
void ClashManager::onDelay(const Delay& delay) {
    _controller.setDelay(delay);
    // A burst of results (a whole group being tested) refreshes the groups once.
    debouncer().call(
        FunctionTag::updateDelay, [this] { _controller.updateGroupsDebounce(); },
        _settings.delayGroupsRefresh);
}

void ClashManager::onRequest(const TrackerInfo& connection) {
    _ref.hold(requestsProvider)->addRequest(connection);
}

void ClashManager::onLoaded(const QString& providerName) {
    detached(refreshProvider(providerName));
}

// The name is taken by value so that the coroutine owns it: a reference to the caller's string
// could dangle once `onLoaded` has returned and this is still suspended.
QCoro::Task<> ClashManager::refreshProvider(QString name) {
    const QPointer<ClashManager> self(this);
    ClashCore& engine = core();
    const std::optional<ExternalProvider> provider = co_await engine.getExternalProvider(std::move(name));
    if (!self)
        co_return; // gone while the engine answered: `this` is not touched
    _ref.hold(providersProvider)->setProvider(provider);
    _controller.updateGroupsDebounce();
}

} // namespace nuvora
