// Profiles, the configuration apply and the run.

#include "controller/app_controller.h"

#include "async/future.h"
#include "async/worker.h"
#include "clash/clash_core.h"
#include "clash/clash_service.h"
#include "common/app_path.h"
#include "common/debouncer.h"
#include "common/system.h"
#include "common/url_opener.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "providers/app_state_providers.h"
#include "providers/derived_providers.h"
#include "providers/settings_providers.h"
#include "state/config_generation.h"
#include "storage/kv_stores.h"
#include "storage/profile_files.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace nuvora {

namespace {

// The lists a profile change starts afresh with.
constexpr int kFreshListLength = 500;
// How long a switch waits for the new profile to appear in currentProfileProvider. Running out of
// time does not abort the switch: a client that was running shows a toast, an idle one writes a
// log line, and both go on to the apply.
constexpr auto kRunningSwitchLimit = 2s;
constexpr auto kIdleSwitchLimit = 3s;
// Lets the caller's screen settle before the engine is busy validating.
constexpr auto kAddFromTextPause = 300ms;

void toast(const Shell& shell, const QString& text) {
    if (shell.toaster)
        shell.toaster->toast(text);
}

// The validator keeps a bare pointer, so the core must outlive each use of it.
ConfigValidator engineCheck(ClashCore* core) {
    return [core](QString text) { return core->validateConfig(std::move(text)); };
}

// Wraps the synchronous update in a coroutine, because the run's task list takes functions that
// return a task.
QCoro::Task<> runTimeTask(AppController* controller) {
    controller->updateRunTime();
    co_return;
}

// Deletes what a profile leaves on disk; runs on a worker, given only the paths.
bool removeProfileFiles(const std::optional<QString>& file, const std::optional<QString>& providers) {
    // The kind is checked first, so a missing path, or a directory where a file is expected, is
    // left alone. The answer says that the pass ended, not that something was removed.
    if (file && QFileInfo(*file).isFile())
        QFile::remove(*file);
    if (providers && QFileInfo(*providers).isDir())
        QDir(*providers).removeRecursively();
    return true;
}

// A failed lookup becomes nullopt, which removeProfileFiles() skips.
std::optional<QString> pathOf(const Result<QString>& path) {
    return path.isSuccess() ? path.data : std::nullopt;
}

} // namespace

// What the profile operations keep between calls.
struct AppController::ProfileWork {
    // What an authorisation led to, shared with every apply that waited for it.
    struct AdminAnswer {
        // Success carries whether TUN may be on. An error tells the apply to send nothing itself,
        // because a restart has taken over or the authorisation threw.
        Result<bool> result;
        bool restartTook = false; // for a stop: whether the restart's apply was taken
    };

    // The first two getters hold a reference to the controller, so this object can be used only
    // while the controller lives.
    explicit ProfileWork(AppController& controller)
        : generation(ConfigGeneration::Dependencies{
              [&controller]() -> const Config& { return controller.ref().state().config(); },
              [&controller]() -> ClashCore& { return controller.core(); },
              []() -> const AppPath& { return appPath(); },
              []() -> KvStore& { return kvStores().encryptedStore(); }}) {}

    ConfigGeneration generation;
    // The authorisation under way; applies that overlap it wait for its answer.
    std::optional<Completer<AdminAnswer>> authorizing;
    // Above zero while the restart that a new install caused runs.
    int restartsAfterInstall = 0;
    // Reset before a restart that follows an authorisation and written by restartCore().
    // _setupClashConfig() answers with it when that restart applied the profile in its place.
    bool lastRestartTook = false;
    // A switch shows each failure once, though it applies twice (its own
    // apply and the one its id change starts): the texts shown since a switch
    // began, forgotten once no switch and no apply runs.
    int switches = 0;
    int applies = 0;
    QSet<QString> shownInSwitch;

    // Counts a running switch or apply for as long as its frame lives.
    class Scope final {
    public:
        // The counter comes by reference, so one class serves both `switches` and `applies`. Being
        // a scope object, it also counts down when the coroutine ends with an exception.
        Scope(ProfileWork& work, int& counter)
            : _work(work)
            , _counter(counter) {
            ++_counter;
        }
        // A copy would count down a second time for a single count up.
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() {
            // Both counters must be zero before the texts go. If a switch ends while an apply it
            // set off still runs, the counts are 0 and 1 and the texts stay; when that apply ends
            // they are 0 and 0 and the set is emptied.
            --_counter;
            if (_work.switches == 0 && _work.applies == 0)
                _work.shownInSwitch.clear();
        }

    private:
        ProfileWork& _work;
        int& _counter;
    };
};

// Created on first use and then kept, so overlapping operations share the same counters and the
// same pending authorisation.
AppController::ProfileWork& AppController::profileWork() {
    if (!_profileWork)
        _profileWork = std::make_shared<ProfileWork>(*this);
    return *_profileWork;
}

// Silence skips only the outer safeRun. The setup step is guarded by its own in both cases, but
// with silence an exception from the garbage collection request or the provider listing reaches
// the caller.
QCoro::Task<bool> AppController::applyProfile(bool silence) {
    bool took = false;
    if (silence) {
        took = co_await _applyProfile();
    } else {
        // Each guarded task is named before it is awaited: GCC 12 destroys a
        // temporary of the awaiting full-expression twice.
        auto guarding = safeRun<bool>([this] { return _applyProfile(); });
        const std::optional<bool> guarded = co_await std::move(guarding);
        // Empty when the guarded work failed or the controller was no longer mounted; both count
        // as not taken.
        took = guarded.value_or(false);
    }
    addCheckIpNumDebounce();
    co_return took;
}

void AppController::applyProfileDebounce(bool silence) {
    debouncer().call(FunctionTag::applyProfile, [this, silence] { detached(applyProfile(silence)); });
}

QCoro::Task<bool> AppController::_applyProfile() {
    ProfileWork& work = profileWork();
    const ProfileWork::Scope counted(work, work.applies);
    co_await core().requestGc();
    // A refused setup answers false and does not throw, so the groups and providers are refreshed
    // in that case as well.
    const bool took = co_await setupClashConfig();
    co_await updateGroups();
    co_await updateProviders();
    co_return took;
}

QCoro::Task<bool> AppController::setupClashConfig() {
    auto guarding = safeRun<bool>([this] { return setupOnce(); });
    const std::optional<bool> took = co_await std::move(guarding);
    co_return took.value_or(false);
}

// Stands between safeRun and the real setup to hold back repeats. If two applies of one switch
// fail with the same text, the first is remembered and rethrown for safeRun to show, while the
// second is logged and answered with false.
QCoro::Task<bool> AppController::setupOnce() {
    ProfileWork& work = profileWork();
    std::exception_ptr failure;
    try {
        const bool took = co_await _setupClashConfig();
        co_return took;
    } catch (...) {
        failure = std::current_exception();
    }
    // The set can still hold texts after the switch itself has ended, while an apply it started is
    // running. Such a late apply is treated as part of the switch.
    if (work.switches > 0 || !work.shownInSwitch.isEmpty()) {
        const QString text = detail::failureText(failure);
        if (work.shownInSwitch.contains(text)) {
            print().log(text); // shown once already by this switch
            co_return false;
        }
        work.shownInSwitch.insert(text);
    }
    std::rethrow_exception(failure);
}

// The order matters: the profile's file is checked first, then the TUN question is settled, and
// only then are the parameters generated, since they carry the TUN state that came out of it.
QCoro::Task<bool> AppController::_setupClashConfig() {
    ClashCore* engine = &core();
    const std::optional<Profile> profile = _ref.read(currentProfileProvider);
    // Without a current profile only the file check is skipped; a configuration is still generated
    // and sent.
    if (profile) {
        auto restoring = profileFiles().checkAndUpdate(*profile, engineCheck(engine));
        const Result<bool> restored = co_await std::move(restoring);
        if (restored.isError())
            throw Error(restored.message.toStdString());
    }
    const ClashConfig patch = _ref.read(patchClashConfigProvider);
    const Result<bool> admin = co_await _requestAdmin(patch.tun.enable);
    if (admin.isError())
        co_return profileWork().lastRestartTook; // the restart applied the profile again
    // The stored patch keeps the user's wish. Only the copy made for the engine carries the TUN
    // state in force, so a wish that could not be met now is not lost.
    const bool realTun = _ref.read(realTunEnableProvider);
    ClashConfig real = patch.copyWithTun([realTun](Tun& tun) { tun.enable = realTun; });
    auto generating = profileWork().generation.getSetupParams(std::move(real));
    SetupParams params = co_await std::move(generating);
    auto sending = engine->setupConfig(std::move(params));
    // Without an answer this is the link's own failure text, never a success.
    const QString error = co_await std::move(sending);
    // Noted whatever the engine answered: the file was offered as it is now.
    const std::optional<Profile> applied = _ref.read(currentProfileProvider);
    // updateStatus(true) compares this stamp with the file's modification time to learn whether
    // the engine was given an older file. Without a profile it is cleared, and that comparison is
    // then skipped.
    _appliedProfileStamp = applied ? profileFiles().profileLastModified(*applied) : std::nullopt;
    if (!error.isEmpty())
        throw Error(error.toStdString());
    co_return true;
}

// Settles whether TUN can be in force and records it in realTunEnableProvider. If it is wanted but
// not in force, the call checks the service (inside a restart after an install), joins an
// authorisation under way, or starts one. Success carries the settled value; an error tells the
// caller to stop without sending its configuration. If TUN is not wanted or is already in force,
// nobody is asked.
QCoro::Task<Result<bool>> AppController::_requestAdmin(bool wanted) {
    ProfileWork& work = profileWork();
    const bool real = _ref.read(realTunEnableProvider);
    if (wanted && !real) {
        // Must be tested before `authorizing`. That slot is still open while the restart runs, so
        // the restart's own apply would otherwise wait for an answer that is given only after the
        // restart has ended.
        if (work.restartsAfterInstall > 0) {
            // The restart a new install caused: asking again would be a second prompt.
            const bool running = co_await system().checkIsAdmin();
            if (!running) {
                log().warning(QStringLiteral("TUN 未开启：新安装的服务仍未运行，本次不再请求授权"));
                wanted = false;
            }
        } else if (work.authorizing) {
            // Copied out of the optional, because the owner resets `authorizing` before it
            // completes the slot. The copy shares its state and still receives the answer.
            const Completer<ProfileWork::AdminAnswer> pending = *work.authorizing;
            const ProfileWork::AdminAnswer answer = co_await pending.future();
            if (answer.result.isError())
                co_return answer.result;
            wanted = answer.result.data.value_or(false);
        } else {
            Completer<ProfileWork::AdminAnswer> slot;
            // Stored before the first co_await, so an apply that arrives while the prompt is open
            // finds it and waits.
            work.authorizing = slot;
            // `wanted` is true here, and this value stands when the code is neither success nor
            // error: TUN may then go on without a restart.
            ProfileWork::AdminAnswer answer{Result<bool>::success(wanted)};
            std::exception_ptr failure;
            try {
                const AuthorizeCode code = co_await system().authorizeCore();
                if (code == AuthorizeCode::success) {
                    ++work.restartsAfterInstall;
                    work.lastRestartTook = false;
                    // Caught here so that the counter is lowered on failure too. Left above zero,
                    // it would keep later applies from ever asking for authorisation.
                    try {
                        co_await restartCore();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    --work.restartsAfterInstall;
                    // The empty error text is a signal and not a message: the restart has already
                    // applied the profile, so neither this apply nor those waiting for it should
                    // send theirs.
                    answer = {Result<bool>::error(QString()), work.lastRestartTook};
                } else if (code == AuthorizeCode::error) {
                    log().warning(QStringLiteral("TUN 未开启：未能安装或启动服务"));
                    answer.result = Result<bool>::success(false);
                }
            } catch (...) {
                failure = std::current_exception();
                answer = {Result<bool>::error(QString()), false};
            }
            // Emptied before the waiters are woken, so one that needs authorisation again opens a
            // new round and does not join a finished one. The slot is completed before a kept
            // exception is rethrown; otherwise the waiters would never get an answer.
            work.authorizing.reset();
            slot.complete(answer);
            if (failure)
                std::rethrow_exception(failure);
            if (answer.result.isError())
                co_return answer.result;
            wanted = answer.result.data.value_or(false);
        }
    }
    // Also reached when nobody had to be asked: with TUN not wanted, this is what turns the
    // recorded state off.
    _ref.hold(realTunEnableProvider)->set(wanted);
    co_return Result<bool>::success(wanted);
}

QCoro::Task<> AppController::updateProviders() {
    const std::vector<ExternalProvider> found = co_await core().getExternalProviders();
    // The answer may come after shutdown has begun; the provider is then left alone.
    if (isMounted())
        _ref.hold(providersProvider)->set(QList<ExternalProvider>(found.begin(), found.end()));
}

// Stops a running client, sets the new id, waits for the profile to load, applies it and resumes
// the run if the engine took it. Choosing the current id again does nothing while running, and
// applies the profile once more when idle.
QCoro::Task<bool> AppController::switchProfile(QString id) {
    ProfileWork& work = profileWork();
    const ProfileWork::Scope counted(work, work.switches);
    const std::optional<QString> current = _ref.read(currentProfileIdProvider);
    const bool running = _ref.read(runTimeProvider).has_value();
    if (current == id) {
        if (running)
            co_return true;
        debouncer().cancel(FunctionTag::applyProfile);
        const bool took = co_await applyProfile(true);
        autoSelectProxy();
        co_return took;
    }

    if (running) {
        toast(_shell, QStringLiteral("正在切换节点..."));
        co_await updateStatus(false);
    }
    Completer<bool> arrived;
    // Listening starts before the id is set. A change delivered at once would otherwise be missed,
    // and the wait would run to its limit.
    Subscription watch =
        _ref.listen(currentProfileProvider,
                    [arrived, id](const std::optional<Profile>*, const std::optional<Profile>& next) mutable {
                        // Changes that bring another profile, or none, do not end the wait.
                        if (next && next->id == id)
                            arrived.complete(true);
                    });
    _ref.hold(currentProfileIdProvider)->set(id);
    if (running) {
        auto waiting = withTimeout<bool>(arrived.future(), kRunningSwitchLimit, [] { return false; });
        const bool inTime = co_await std::move(waiting);
        if (!inTime)
            toast(_shell, QStringLiteral("切换超时，请重试"));
    } else {
        Logger* fileLog = &log();
        // The value returned on a timeout is not used; the callback matters for its log line.
        auto waiting = withTimeout<bool>(arrived.future(), kIdleSwitchLimit, [fileLog] {
            fileLog->warning(QStringLiteral("等待配置加载超时"));
            return true;
        });
        co_await std::move(waiting);
    }
    watch.cancel();
    // A debounced apply still pending would only repeat the one that follows.
    debouncer().cancel(FunctionTag::applyProfile);
    const bool took = co_await applyProfile(true);
    // The run resumes only if it was on before and the engine took the configuration. After a
    // refusal the client stays stopped.
    if (running && took) {
        co_await updateStatus(true);
        toast(_shell, QStringLiteral("节点切换成功"));
    }
    autoSelectProxy();
    co_return took;
}

void AppController::handleChangeProfile() {
    debouncer().cancel(FunctionTag::applyProfile);
    _ref.hold(delayDataSourceProvider)->set(DelayMap());
    // Not awaited, so the logs and requests of the former profile are replaced without waiting for
    // the engine to finish.
    detached(applyProfile(false));
    _ref.hold(logsProvider)->set(FixedList<Log>(kFreshListLength));
    _ref.hold(requestsProvider)->set(FixedList<TrackerInfo>(kFreshListLength));
}

QCoro::Task<> AppController::addProfileFormString(QString text, QString id, QString label) {
    auto guarding = safeRun<void>([this, text, id, label] { return addFromText(text, id, label); });
    co_await std::move(guarding);
}

QCoro::Task<> AppController::addFromText(QString text, QString id, QString label) {
    co_await QCoro::sleepFor(kAddFromTextPause);
    Profile profile = Profile::normal({.id = std::move(id), .label = std::move(label)});
    auto saving =
        profileFiles().saveFileWithString(std::move(profile), std::move(text), engineCheck(&core()));
    const Result<Profile> saved = co_await std::move(saving);
    // Thrown before addProfile(), so a failed save adds nothing to the profile list and safeRun
    // reports the reason.
    if (saved.isError())
        throw Error(saved.message.toStdString());
    co_await addProfile(*saved.data);
}

QCoro::Task<> AppController::addProfileFormURL(QString url) {
    // Navigation comes before the guarded work, so the upper screens are already closed while the
    // subscription is fetched. Without a navigator only this unwinding is skipped.
    if (_shell.navigator && _shell.navigator->canPop())
        _shell.navigator->popUntilFirst();
    toPage();
    auto guarding = safeRun<void>([this, url] { return addFromUrl(url); });
    co_await std::move(guarding);
}

QCoro::Task<> AppController::addFromUrl(QString url) {
    const QUrl address(url);
    if (!isWebUrl(address))
        // Without the address: a subscription link may carry its token.
        throw Error(QStringLiteral("无法添加订阅：只支持 http 和 https 地址").toStdString());
    auto updating = profileFiles().update(Profile::normal({.url = std::move(url)}), engineCheck(&core()));
    const Result<Profile> updated = co_await std::move(updating);
    if (updated.isError())
        throw Error(updated.message.toStdString());
    co_await addProfile(*updated.data);
}

QCoro::Task<> AppController::addProfile(Profile profile) {
    setProfile(profile);
    // The new profile becomes current only when there is no id or an empty one; an existing choice
    // stays. It is stored first, so the id already names a known profile when it is set.
    const std::optional<QString> current = _ref.read(currentProfileIdProvider);
    if (!current || current->isEmpty())
        _ref.hold(currentProfileIdProvider)->set(profile.id);
    co_return;
}

// Throws on failure instead of reporting it, which leaves the handling to the caller:
// autoUpdateProfiles() logs the text and goes on.
QCoro::Task<> AppController::updateProfile(Profile profile) {
    auto updating = profileFiles().update(profile, engineCheck(&core()));
    const Result<Profile> updated = co_await std::move(updating);
    if (updated.isError())
        throw Error(updated.message.toStdString());
    Profile stored = *updated.data;
    stored.isUpdating = false;
    setProfile(stored);
    // Only the current profile concerns the engine; another one takes effect when it is switched
    // to.
    if (_ref.read(currentProfileIdProvider) == profile.id)
        applyProfileDebounce(true);
}

QCoro::Task<> AppController::autoUpdateProfiles() {
    // Works on a copy, because updateProfile() writes to the same provider while this loop is
    // suspended.
    const QList<Profile> profiles = _ref.read(profilesProvider);
    for (const Profile& profile : profiles) {
        if (!profile.isDueForUpdate(QDateTime::currentDateTime()))
            continue;
        // Kept per profile, so one failed update is logged and the remaining profiles still get
        // their turn.
        std::exception_ptr failure;
        try {
            co_await updateProfile(profile);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            print().log(detail::failureText(failure));
    }
}

QCoro::Task<> AppController::deleteProfile(QString id) {
    // Read before the deletion, so that the comparison below uses the id that was current when the
    // call began.
    const std::optional<QString> current = _ref.read(currentProfileIdProvider);
    _ref.hold(profilesProvider)->deleteProfileById(id);
    detached(clearEffect(id));
    if (current != id)
        co_return;
    const QList<Profile> remaining = _ref.read(profilesProvider);
    // With A, B and C stored and A current, deleting A makes B current, while deleting C leaves
    // the choice alone. When none remains, the id is cleared and the run is stopped.
    if (!remaining.isEmpty()) {
        _ref.hold(currentProfileIdProvider)->set(remaining.front().id);
    } else {
        _ref.hold(currentProfileIdProvider)->set(std::nullopt);
        detached(updateStatus(false));
    }
}

QCoro::Task<> AppController::clearEffect(QString id) {
    // An id that names no file of ours resolves to nothing, and nothing goes.
    const std::optional<QString> file = pathOf(appPath().getProfilePath(id));
    const std::optional<QString> providers = pathOf(appPath().getProvidersDirPath(id));
    auto removing = runInWorker<bool>([file, providers] { return removeProfileFiles(file, providers); });
    co_await std::move(removing);
}

QCoro::Task<> AppController::clearAllProfile() {
    // A copy again, since each deletion shortens the provider's list. Deleting the current profile
    // hands the id to the first one left, so it may change several times during this loop.
    const QList<Profile> profiles = _ref.read(profilesProvider);
    if (profiles.isEmpty())
        co_return;
    for (const Profile& profile : profiles)
        co_await deleteProfile(profile.id);
    log().info(QStringLiteral("已删除全部节点"));
}

QCoro::Task<> AppController::restartCore() {
    print().log(QStringLiteral("restart core"));
    co_await service().reStart();
    // Kept for the apply whose authorisation caused this restart; it returns this value as its own
    // answer.
    profileWork().lastRestartTook = co_await _initCore();
    // A run time that is still set means the client was running before the restart, so the run is
    // started again once the new engine has been offered the profile.
    if (_ref.read(runTimeProvider).has_value())
        co_await _ref.state().handleStart();
}

QCoro::Task<bool> AppController::_initCore() {
    // A core that is already initialised skips both init() and setState() and goes straight to the
    // apply.
    const bool ready = co_await core().isInit();
    if (!ready) {
        const bool openLogs = _ref.read(appSettingProvider).openLogs;
        co_await core().init(openLogs, _ref.state().appState().version);
        auto informing = core().setState(profileWork().generation.getCoreState());
        co_await std::move(informing);
    }
    co_return co_await applyProfile(false);
}

QCoro::Task<> AppController::updateStatus(bool start) {
    if (start) {
        std::vector<GlobalState::UpdateTask> tasks{[this] { return runTimeTask(this); },
                                                   [this] { return updateTraffic(); }};
        auto starting = _ref.state().handleStart(std::move(tasks));
        co_await std::move(starting);
        const std::optional<Profile> profile = _ref.read(currentProfileProvider);
        const std::optional<qint64> modified =
            profile ? profileFiles().profileLastModified(*profile) : std::nullopt;
        // With a stamp of 1000 and a file time of 2000 the engine has an older file, so an apply
        // is queued; with equal times it is not. If either value is missing there is nothing to
        // compare, and the start ends normally.
        if (modified && _appliedProfileStamp && *_appliedProfileStamp < *modified) {
            // The file changed since it was last sent: the re-apply counts the IP check.
            applyProfileDebounce(false);
            co_return;
        }
    } else {
        std::exception_ptr failure;
        try {
            co_await _ref.state().handleStop();
        } catch (...) {
            failure = std::current_exception();
        }
        // Logged and not rethrown, so the resets below run after a failed stop as well.
        if (failure)
            print().log(detail::failureText(failure));
        core().resetTraffic();
        _ref.hold(trafficsProvider)->clear();
        _ref.hold(totalTrafficProvider)->set(Traffic());
        _ref.hold(runTimeProvider)->set(std::nullopt);
    }
    addCheckIpNumDebounce();
}

void AppController::updateStart() {
    // A run time that is set means running, so the call stops the client; nullopt starts it.
    detached(updateStatus(!_ref.read(runTimeProvider).has_value()));
}

QCoro::Task<> AppController::updateTraffic() {
    // A pass still waiting for the engine when the run stops must not refill
    // what the stop emptied.
    const Traffic traffic = co_await core().getTraffic();
    if (!_ref.state().startedAt())
        co_return;
    _ref.hold(trafficsProvider)->addTraffic(traffic);
    const Traffic total = co_await core().getTotalTraffic();
    // Asked again because the total needed a second wait, during which the run may have stopped or
    // shutdown begun.
    if (isMounted() && _ref.state().startedAt())
        _ref.hold(totalTrafficProvider)->set(total);
}

// Flips only the wish in the stored patch. Whether TUN comes into force is settled by
// _requestAdmin() when a configuration is next sent.
void AppController::updateTun() {
    _ref.hold(patchClashConfigProvider)->updateState([](const ClashConfig& patch) {
        return patch.copyWithTun([](Tun& tun) { tun.enable = !tun.enable; });
    });
}

// Changes only the stored setting, on a copy; the system's own proxy is not touched here.
void AppController::updateSystemProxy() {
    _ref.hold(networkSettingProvider)->updateState([](const NetworkProps& props) {
        NetworkProps next = props;
        next.systemProxy = !next.systemProxy;
        return next;
    });
}

} // namespace nuvora
