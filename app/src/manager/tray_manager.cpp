/*
 * Wires the tray to the controller: menu entries run controller commands, host clicks show the
 * window or pop up the menu, and a change of the tray state starts a tray update. The constructor
 * makes these links and destruction ends them. Work that comes back as a task is started detached,
 * so no handler waits for it.
 */
#include "manager/tray_manager.h"

#include "async/future.h"
#include "controller/app_controller.h"
#include "providers/derived_providers.h"

#include <QPointer>

#include <utility>

namespace nuvora {

TrayManager::TrayManager(ProviderContainer& ref, AppController& controller, Tray& tray,
                         Dependencies dependencies)
    : _controller(controller)
    , _tray(tray)
    , _dependencies(std::move(dependencies))
    , _shellTray(tray) {
    // The host keeps the last menu after this manager is gone: its entries
    // check that the manager still lives.
    const QPointer<TrayManager> self(this);
    TrayActions actions;
    actions.show = [self] {
        if (self)
            self->showWindow();
    };
    actions.toggleStart = [self] {
        if (self)
            self->_controller.updateStart();
    };
    actions.changeMode = [self](Mode mode) {
        if (self)
            self->_controller.changeMode(mode);
    };
    actions.toggleTun = [self] {
        if (self)
            self->_controller.updateTun();
    };
    actions.toggleSystemProxy = [self] {
        if (self)
            self->_controller.updateSystemProxy();
    };
    actions.exit = [self] {
        if (self)
            detached(self->_controller.handleExit());
    };
    _tray.setActions(std::move(actions));

    TrayHost& host = _tray.host();
    // The manager is the context object of these connections, so Qt drops them with it and the
    // lambdas may capture it plainly, unlike the menu entries.
    connect(&host, &TrayHost::leftMouseDown, this, &TrayManager::showWindow);
    connect(&host, &TrayHost::rightMouseDown, this, [this] { _tray.host().popUpContextMenu(); });
    connect(&host, &TrayHost::menuItemClicked, this, [this](int) {
        if (_dependencies.renderActive)
            _dependencies.renderActive();
    });
    _subscription = ref.listen(trayStateProvider, [this](const TrayState*, const TrayState&) {
        detached(_controller.updateTray());
    });
}

TrayManager::~TrayManager() {
    _tray.setActions({});
    // Cut here while the members still exist; QObject's own destructor would do it only after
    // _dependencies is gone.
    _tray.host().disconnect(this);
}

// An injected function wins over the shell's window; with neither, nothing happens.
void TrayManager::showWindow() {
    if (_dependencies.showWindow)
        _dependencies.showWindow();
    else if (ShellWindow* window = _controller.shell().window)
        window->show();
}

} // namespace nuvora
