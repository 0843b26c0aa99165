#pragma once

// The process-wide holder of the current settings and application state, of
// the one-second update loop that runs while the proxy is started, and of the
// hosts through which notices and dialogs reach the screen.

#include "async/error.h"
#include "models/app_state.h"
#include "models/config.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nuvora {

class ClashCore;
class CommonPrint;
class GlobalState;
class PreferencesStore;

// What the state needs of the application controller; the controller itself
// lives above this module.
class AppControllerInterface {
public:
    virtual ~AppControllerInterface() = default;
    // Sets the running time from the start time, or clears it while stopped.
    virtual void updateRunTime() = 0;
    // Appends one line to the in-app log list (in place, no change notification).
    virtual void addLog(const Log& log) = 0;
};

// One run of a dialog's message: its text, optionally underlined and in a
// colour role ("primary", …) that the host resolves against its theme.
struct DialogTextPart {
    QString text;
    bool underline = false;
    std::optional<QString> colorRole;
};

// A button of a dialog: either it closes the dialog with `result`, or it runs
// `onPressed` and leaves the dialog open.
struct DialogAction {
    QString label;
    std::optional<QVariant> result;  // set: closes the dialog with it
    std::function<void()> onPressed; // used when `result` is none

    static DialogAction closing(QString label, QVariant result) {
        return {std::move(label), std::move(result), {}};
    }
    static DialogAction staying(QString label, std::function<void()> onPressed) {
        return {std::move(label), std::nullopt, std::move(onPressed)};
    }
    bool closes() const { return result.has_value(); }
};

// What a modal dialog shows. `dismissible` governs the barrier, Esc and the
// back gesture alike.
struct DialogContent {
    QString title;
    QList<DialogTextPart> message;
    std::vector<DialogAction> actions; // in the order shown
    bool dismissible = true;
};

// The UI kit's side of the dialogs, registered once the window exists.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    // Shows `content` modally above the current window; completes with the
    // closing action's result, or none when the dialog was dismissed.
    virtual QCoro::Task<std::optional<QVariant>> show(DialogContent content) = 0;
};

// The shell's message host, which shows short notices.
class MessageManager {
public:
    virtual ~MessageManager() = default;
    // Shows one notice; `text` is never empty.
    virtual void message(const QString& text) = 0;
};

// `showCommonDialog` before any dialog host was registered.
class NoDialogHostError : public Error {
public:
    using Error::Error;
};

// The application's name, version name and build number, read once by `init`.
struct PackageInfo {
    QString appName;
    QString versionName;
    QString buildNumber;
    bool operator==(const PackageInfo&) const = default;
};

// The mirrors' one way to replace the records after start-up. Only the
// provider mirrors use it; they keep their own value and write it back here.
class StateMirrorAccess final {
public:
    static void writeConfig(GlobalState& state, Config config);
    static void writeAppState(GlobalState& state, AppState appState);
};

// Lives on the UI thread for the whole process; no locks.
class GlobalState final {
    Q_DISABLE_COPY_MOVE(GlobalState)

public:
    // One task of a pass of the update loop.
    using UpdateTask = std::function<QCoro::Task<>()>;

    // Each is asked for on use, never at construction, so making the state
    // starts no engine and opens no file.
    struct Dependencies {
        std::function<ClashCore&()> core;
        std::function<PreferencesStore&()> preferences;
        std::function<CommonPrint&()> print;
        // The package information `init` takes.
        PackageInfo packageInfo;
    };

    explicit GlobalState(Dependencies dependencies);
    ~GlobalState();

    // Start-up. `initApp`: the initial application state for the system
    // `version` and the platform's brightness, the expected helper reply,
    // then `init`. `init`: package information, the stored settings (or the
    // defaults, saving nothing), the legacy engine settings moved in, the
    // stored locale loaded. Neither catches errors.
    QCoro::Task<> initApp(int version);
    QCoro::Task<> init();
    // Moves the legacy engine settings, when stored, into `config` as its
    // engine patch and stores the result with the legacy key removed in the
    // same write (not awaited).
    QCoro::Task<> migrateOldData(Config config);

    // The current records. Before start-up ends they are set by `init` and
    // `initApp`; afterwards only through StateMirrorAccess.
    const Config& config() const { return _config; }
    const AppState& appState() const { return _appState; }

    bool serviceMode() const { return _serviceMode; }
    void setServiceMode(bool serviceMode) { _serviceMode = serviceMode; }
    const QString& expectedHelperReply() const { return _expectedHelperReply; }
    const PackageInfo& packageInfo() const { return _packageInfo; }
    // The settings file `init` read, where the settings are saved to.
    PreferencesStore& preferences() const { return _dependencies.preferences(); }
    const std::optional<QDateTime>& startedAt() const { return _startedAt; }
    const std::vector<UpdateTask>& updateTasks() const { return _updateTasks; }

    // The update loop. `handleStart`: sets the start time when unset, starts
    // the engine's listener, then `startUpdateTasks`. `startUpdateTasks`:
    // returns at once while a next pass is pending or a pass runs; given tasks
    // replace `updateTasks`, none keeps them; runs a pass and arms the next
    // one second after it ended. A task that fails is logged and the others
    // still run. `handleStop`: clears the start time, stops the listener,
    // cancels the pending pass and has the controller clear the running time.
    // A pass that ends arms the next exactly when the loop is started then:
    // never two loops, never none while started.
    QCoro::Task<> handleStart(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
    QCoro::Task<> startUpdateTasks(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
    // Runs a snapshot of `updateTasks` once, in order, awaiting each.
    QCoro::Task<> executorUpdateTask();
    // Cancels the pending next pass, if any.
    void stopUpdateTasks();
    QCoro::Task<> handleStop();
    // Whether a next pass is armed (the loop's timer is pending).
    bool isUpdatePending() const;
    // Whether a pass is running now.
    bool isUpdateRunning() const { return _passRunning; }

    // The start time is set and strictly before now.
    bool isStart() const;

    // The user agent of profile downloads: the engine patch's `globalUa`
    // when set, else `defaultUserAgent()`.
    QString ua() const;

    // The controller (not owned; none clears it). Setting one marks the
    // controller ready for good and hands every debug print line to its
    // `addLog`.
    void setAppController(AppControllerInterface* controller);
    AppControllerInterface* appController() const { return _appController; }
    bool controllerReady() const { return _controllerReady; }

    // The hosts (not owned; none unregisters). Each must unregister before it goes.
    void setDialogHost(DialogHost* host) { _dialogHost = host; }
    DialogHost* dialogHost() const { return _dialogHost; }
    void setMessageManager(MessageManager* manager) { _messageManager = manager; }
    MessageManager* messageManager() const { return _messageManager; }

    // A notice: an empty text is ignored; without a message host it is dropped.
    void showNotifier(const QString& text);
    // A modal dialog through the registered host: the closing action's result,
    // none when dismissed. Throws NoDialogHostError when no host is registered.
    QCoro::Task<std::optional<QVariant>> showCommonDialog(DialogContent content);
    // A confirmation: "Cancel" answers false, "Confirm" true, dismissed none.
    QCoro::Task<std::optional<bool>> showMessage(QList<DialogTextPart> message, QString title);

private:
    friend class StateMirrorAccess;

    void armNextPass();

    Dependencies _dependencies;
    bool _serviceMode = false;
    Config _config;
    AppState _appState;
    QString _expectedHelperReply;
    PackageInfo _packageInfo;
    std::optional<QDateTime> _startedAt;
    std::vector<UpdateTask> _updateTasks;
    // The pending one-shot timer of the next pass; none while nothing is armed.
    std::unique_ptr<QTimer> _updateTimer;
    bool _passRunning = false;
    AppControllerInterface* _appController = nullptr;
    bool _controllerReady = false;
    DialogHost* _dialogHost = nullptr;
    MessageManager* _messageManager = nullptr;
};

// The process-wide state, created on first use with the process-wide engine
// facade, preferences store and debug print.
GlobalState& globalState();

} // namespace nuvora
