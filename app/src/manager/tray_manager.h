#pragma once

// The tray wrapper: while it lives, the tray's menu runs controller commands,
// the icon's buttons show the window or the menu, and each change of the tray
// state rebuilds the tray through the controller.

#include "common/tray.h"
#include "controller/shell.h"
#include "providers/reactive.h"

#include <QObject>

#include <functional>

namespace nuvora {

class AppController;

// The controller's tray slot over a Tray.
class TrayShell final : public ShellTray {
public:
    explicit TrayShell(Tray& tray)
        : _tray(tray) {}
    QCoro::Task<> update(TrayState state) override { return _tray.update(std::move(state)); }

private:
    Tray& _tray;
};

class TrayManager final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrayManager)

public:
    struct Dependencies {
        // Resumes frame production, then schedules its pause again; none: nothing.
        std::function<void()> renderActive;
        // None: the shell's window, when one is registered.
        std::function<void()> showWindow;
    };

    // Gives `tray` the controller's commands and starts listening. The tray
    // (and its host) must outlive the manager.
    TrayManager(ProviderContainer& ref, AppController& controller, Tray& tray,
                Dependencies dependencies = {});
    // Stops listening to the host; the tray's entries do nothing from now on.
    ~TrayManager() override;

    // What the root registers as the controller's tray.
    ShellTray& shellTray() { return _shellTray; }

private:
    void showWindow();

    AppController& _controller;
    Tray& _tray;
    Dependencies _dependencies;
    TrayShell _shellTray;
    Subscription _subscription;
};

} // namespace nuvora
