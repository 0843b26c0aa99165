/*
 * Turns requests from the screens into engine calls and provider writes for settings, proxy groups
 * and the choice of proxy. State is read from providers, the engine is asked through the core
 * facade, and the outcome is written back for the screens to see. The automatic choice picks a
 * routine by mode, refreshes the groups, stores the new selection in the profile and then tells
 * the engine. Bursts of calls pass through the debouncer under a tag, and the destructor cancels
 * those tags. Collaborators are reached through getters that the constructor completes, so that
 * must happen before any other call.
 */
#include "controller/app_controller.h"

#include "async/future.h"
#include "clash/clash_core.h"
#include "clash/clash_service.h"
#include "common/debouncer.h"
#include "common/system.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "models/text_form.h"
#include "providers/app_state_providers.h"
#include "providers/derived_providers.h"
#include "providers/settings_providers.h"

#include <QDateTime>

#include <exception>
#include <utility>

namespace nuvora {

namespace detail {
QString failureText(const std::exception_ptr& error) {
    return QString::fromStdString(errorMessage(error));
}
} // namespace detail

namespace {

// A free coroutine with the core as its parameter: the pointer is copied into the coroutine frame.
// A lambda coroutine with a capture would instead refer to its lambda object, which may be gone
// once the coroutine resumes.
QCoro::Task<std::vector<Group>> fetchGroups(ClashCore* core) {
    co_return co_await core->getProxiesGroups();
}

} // namespace

AppController::AppController(ProviderContainer& ref, Dependencies dependencies)
    : _ref(ref)
    , _dependencies(std::move(dependencies)) {
    // Only getters left empty receive the process-wide default, so a caller may replace one and
    // keep the rest. No instance is fetched here; that waits until an accessor such as core() is
    // called.
    if (!_dependencies.core)
        _dependencies.core = []() -> ClashCore& { return clashCore(); };
    if (!_dependencies.log)
        _dependencies.log = []() -> Logger& { return logger(); };
    if (!_dependencies.print)
        _dependencies.print = []() -> CommonPrint& { return commonPrint(); };
    if (!_dependencies.debouncer)
        _dependencies.debouncer = []() -> Debouncer& { return nuvora::debouncer(); };
    if (!_dependencies.system)
        _dependencies.system = []() -> System& { return nuvora::system(); };
    if (!_dependencies.service)
        _dependencies.service = []() -> ClashService& { return clashService(); };
}

// The body runs before the members are destroyed, so debouncer() can still call its getter in
// _dependencies. A new debounced action that captures a bare `this` needs its tag in this list.
AppController::~AppController() {
    // A pending debounced action must never reach a controller that is gone.
    for (FunctionTag tag : {FunctionTag::updateGroups, FunctionTag::updateClashConfig,
                            FunctionTag::addCheckIpNum, FunctionTag::applyProfile})
        debouncer().cancel(tag);
}

ClashCore& AppController::core() const {
    return _dependencies.core();
}
Logger& AppController::log() const {
    return _dependencies.log();
}
CommonPrint& AppController::print() const {
    return _dependencies.print();
}
Debouncer& AppController::debouncer() const {
    return _dependencies.debouncer();
}
System& AppController::system() const {
    return _dependencies.system();
}
ClashService& AppController::service() const {
    return _dependencies.service();
}

void AppController::setLoading(bool loading) {
    _ref.hold(loadingProvider)->set(loading);
}

// The log line is written even after shutdown has begun; the notice needs a mounted controller.
void AppController::reportFailure(const QString& text) {
    print().log(text);
    if (isMounted())
        _ref.state().showNotifier(text);
}

// The bool from safeRun is dropped: by then a failure has been logged and reported, so the caller
// sees a normal end.
QCoro::Task<> AppController::updateClashConfig() {
    co_await safeRun<void>([this] { return _updateClashConfig(); });
}

void AppController::updateClashConfigDebounce() {
    debouncer().call(FunctionTag::updateClashConfig, [this] { detached(updateClashConfig()); });
}

QCoro::Task<> AppController::_updateClashConfig() {
    UpdateParams params = _ref.read(updateParamsProvider);
    const Result<bool> admin = co_await _requestAdmin(params.tun.enable);
    // An error here is no failure to report: the authorisation led to a core restart, which
    // applies the configuration itself, or it broke off. Either way nothing is sent from here.
    if (admin.isError())
        co_return;
    // Read after _requestAdmin(), which may have written this provider. Until here the parameter
    // holds the wish; the engine must get what is in force. With TUN wanted but the service not
    // started, the wish is true and false is sent.
    params.tun.enable = _ref.read(realTunEnableProvider);
    // An empty answer means success; any other text becomes the exception that safeRun reports.
    const QString error = co_await core().updateConfig(params);
    if (!error.isEmpty())
        throw Error(error.toStdString());
}

QCoro::Task<> AppController::updateGroups() {
    QList<Group> groups;
    try {
        ClashCore* engine = &core();
        const std::vector<Group> found =
            co_await retry<std::vector<Group>>([engine] { return fetchGroups(engine); },
                                               [](const std::vector<Group>& list) { return list.empty(); });
        groups = QList<Group>(found.begin(), found.end());
    } catch (...) {
        groups.clear(); // a refresh never fails towards its caller
    }
    // Set on both paths, so after an error the screens see an empty list and not the groups of an
    // earlier refresh.
    _ref.hold(groupsProvider)->set(std::move(groups));
}

void AppController::updateGroupsDebounce() {
    debouncer().call(FunctionTag::updateGroups, [this] { detached(updateGroups()); });
}

void AppController::autoSelectProxy() {
    const Mode mode = _ref.read(patchClashConfigProvider).mode;
    log().debug(QStringLiteral("mode:") + toText(mode));
    if (mode == Mode::global) {
        // Must come before the switch: autoChangeGlobalProxy() gives up unless the profile's
        // current group is already GLOBAL.
        updateCurrentGroupName(kGlobalGroupName);
        detached(autoChangeGlobalProxy());
    } else {
        detached(autoChangeRuleProxy());
    }
}

void AppController::logCurrentChoice(const Profile& profile) {
    const std::optional<QString> selected =
        _ref.read(getProxyNameProvider(profile.currentGroupName.value_or(QString())));
    log().info(QStringLiteral("当前节点 [") + profile.currentGroupName.value_or(QStringLiteral("null")) +
               u',' + selected.value_or(QStringLiteral("null")) + u']');
}

// Answers true when the first member of the service group was already chosen or has now been
// requested, and false without a profile or without a non-empty group of that name.
QCoro::Task<bool> AppController::autoChangeRuleProxy() {
    const std::optional<Profile> profile = _ref.read(currentProfileProvider);
    if (!profile) {
        log().info(QStringLiteral("当前节点为空"));
        co_return false;
    }
    logCurrentChoice(*profile);
    // Compared with what was chosen before the refresh: the refresh may bring
    // the engine's live choice, which is not necessarily the stored one.
    const std::optional<QString> before = _ref.read(getProxyNameProvider(kServiceProxyName));
    co_await updateGroups();
    std::optional<Proxy> found;
    for (const Group& group : _ref.read(groupsProvider)) {
        // Only the group's first member counts. With members A and B and a former choice of B, A
        // is stored and sent; with a former choice of A, nothing is sent.
        if (group.name == kServiceProxyName && !group.all.empty()) {
            found = group.all.front();
            break;
        }
    }
    if (!found) {
        log().info(QStringLiteral("未找到proxy:null"));
        co_return false;
    }
    if (before && found->name == *before) {
        log().info(QStringLiteral("当前proxy已经是") + found->name + QStringLiteral("，无需切换"));
        co_return true;
    }
    log().info(QStringLiteral("切换到") + toText(*found));
    const QString name = found->name;
    updateCurrentSelectedMap(kServiceProxyName, name);
    co_await changeProxy(kServiceProxyName, name);
    co_return true;
}

QCoro::Task<bool> AppController::autoChangeGlobalProxy() {
    const std::optional<Profile> profile = _ref.read(currentProfileProvider);
    if (!profile) {
        log().info(QStringLiteral("当前节点为空"));
        co_return false;
    }
    logCurrentChoice(*profile);
    // The group name is optional, and an unset one compares unequal to GLOBAL, so a profile
    // without a group ends here too.
    if (profile->currentGroupName != kGlobalGroupName) {
        log().info(QStringLiteral("当前节点不是全局节点，无法自动切换"));
        co_return false;
    }
    if (_ref.read(getProxyNameProvider(kGlobalGroupName)) == kServiceProxyName) {
        log().info(QStringLiteral("当前proxy已经是0Proxy，无需切换"));
        co_return true;
    }
    co_await updateGroups();
    std::optional<QString> found;
    for (const Group& group : _ref.read(groupsProvider)) {
        if (group.name != kGlobalGroupName)
            continue;
        for (const Proxy& proxy : group.all) {
            // Matches by ending, so a member called `HK-0Proxy` qualifies as well as `0Proxy`. The
            // full name found is what gets stored and sent.
            if (proxy.name.endsWith(kServiceProxyName)) {
                found = proxy.name;
                break;
            }
        }
        if (found)
            break;
    }
    if (!found) {
        log().info(QStringLiteral("未找到0Proxy"));
        co_return false;
    }
    log().info(QStringLiteral("切换到0Proxy"));
    updateCurrentSelectedMap(kGlobalGroupName, *found);
    co_await changeProxy(kGlobalGroupName, *found);
    co_return true;
}

// The names are taken by value because the coroutine may still be suspended after the caller's own
// strings are gone.
QCoro::Task<> AppController::changeProxy(QString groupName, QString proxyName) {
    const ChangeProxyParams params{std::move(groupName), std::move(proxyName)};
    co_await core().changeProxy(params); // the answer is not inspected
    // Closed only after the engine has answered the change, so that connections made through the
    // former proxy do not linger on it. The user's setting decides whether this happens.
    if (_ref.read(appSettingProvider).closeConnections)
        core().closeConnections();
    addCheckIpNumDebounce();
}

void AppController::updateCurrentSelectedMap(const QString& groupName, const QString& proxyName) {
    std::optional<Profile> profile = _ref.read(currentProfileProvider);
    if (!profile)
        return;
    // An unchanged choice returns before setProfile(), which spares the profile store a needless
    // write. A group without an entry counts as changed.
    const auto entry = profile->selectedMap.constFind(groupName);
    if (entry != profile->selectedMap.cend() && *entry == proxyName)
        return;
    QMap<QString, QString> map = profile->selectedMap;
    map.insert(groupName, proxyName);
    profile->selectedMap = std::move(map);
    profile->isUpdating = false;
    setProfile(*profile);
}

void AppController::updateCurrentGroupName(const QString& groupName) {
    std::optional<Profile> profile = _ref.read(currentProfileProvider);
    if (!profile || profile->currentGroupName == groupName)
        return;
    profile->currentGroupName = groupName;
    profile->isUpdating = false;
    setProfile(*profile);
}

void AppController::changeMode(Mode mode) {
    _ref.hold(patchClashConfigProvider)->updateState([mode](const ClashConfig& patch) {
        ClashConfig next = patch;
        next.mode = mode;
        return next;
    });
    // Global mode needs GLOBAL as the profile's current group; other modes leave the stored group
    // name as it was.
    if (mode == Mode::global)
        updateCurrentGroupName(kGlobalGroupName);
    addCheckIpNumDebounce();
}

void AppController::setDelay(const Delay& delay) {
    _ref.hold(delayDataSourceProvider)->setDelay(delay);
}

void AppController::setProfile(const Profile& profile) {
    _ref.hold(profilesProvider)->setProfile(profile);
}

void AppController::addCheckIpNumDebounce() {
    debouncer().call(FunctionTag::addCheckIpNum, [this] { _ref.hold(checkIpNumProvider)->add(); });
}

void AppController::updateRunTime() {
    // Without a start time the run time becomes nullopt, not zero: other methods call has_value()
    // on it to tell whether the client is running.
    const std::optional<QDateTime>& startedAt = _ref.state().startedAt();
    auto runTime = _ref.hold(runTimeProvider);
    if (startedAt)
        runTime->set(startedAt->msecsTo(QDateTime::currentDateTime()));
    else
        runTime->set(std::nullopt);
}

void AppController::addLog(const Log& line) {
    // In place over the shared store: the log list is not announced per line.
    FixedList<Log> logs = _ref.state().appState().logs;
    logs.add(line);
}

} // namespace nuvora
