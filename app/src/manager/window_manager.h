#pragma once

// The window wrapper: what the native frame would do for a window whose
// title bar the client draws itself. It keeps the saved geometry up to date,
// stops frames while minimised, turns a close into back-or-exit and a
// terminate request into exit, and keeps start at login with the setting.

#include "common/window_host.h"
#include "providers/reactive.h"
#include "window_ext/window_ext_manager.h"

#include <QObject>

#include <functional>

namespace nuvora {

class AppController;
class CommonPrint;
class Debouncer;
class Render;

class WindowManager final : public QObject, public WindowListener, public WindowExtListener {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WindowManager)

public:
    // Each empty one gets the process-wide default.
    struct Dependencies {
        std::function<Render&()> render;
        std::function<CommonPrint&()> print;
        std::function<Debouncer&()> debouncer;
        // Where "shouldTerminate" comes from; none: the process-wide manager.
        std::function<WindowExtManager&()> windowExt;
        // Brings start at login in line with the wanted state.
        std::function<void(bool wanted)> updateAutoLaunch;
    };

    // Registers with `host` and the window-extension manager until destroyed
    // (the one `windowExt` answers at construction);
    // each of `ref`, `controller` and `host` must outlive it.
    WindowManager(ProviderContainer& ref, AppController& controller, WindowHost& host,
                  Dependencies dependencies = {}, QObject* parent = nullptr);
    ~WindowManager() override;

    void onWindowEvent(WindowEvent event) override;
    QCoro::Task<> onShouldTerminate() override;

private:
    ProviderContainer& _ref;
    AppController& _controller;
    WindowHost& _host;
    Dependencies _dependencies;
    WindowExtManager* _windowExt = nullptr;
    Subscription _autoLaunch;
};

} // namespace nuvora
