/*
 * Turns window events into saved geometry, render pauses and controller commands, and applies the
 * start-at-login setting. The constructor fills empty dependencies before it registers as a
 * listener, so the handlers call them without a check. Geometry goes out through the window
 * setting provider, while changes of the app setting come in through a subscription and pass the
 * debouncer. Closing and terminating both go to the controller, but only termination is awaited.
 */
#include "manager/window_manager.h"

#include "async/future.h"
#include "common/auto_launch.h"
#include "common/debouncer.h"
#include "common/render.h"
#include "controller/app_controller.h"
#include "log/common_print.h"
#include "providers/settings_providers.h"

#include <utility>

namespace nuvora {

WindowManager::WindowManager(ProviderContainer& ref, AppController& controller, WindowHost& host,
                             Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , _ref(ref)
    , _controller(controller)
    , _host(host)
    , _dependencies(std::move(dependencies)) {
    if (!_dependencies.render)
        _dependencies.render = []() -> Render& { return render(); };
    if (!_dependencies.print)
        _dependencies.print = []() -> CommonPrint& { return commonPrint(); };
    if (!_dependencies.debouncer)
        _dependencies.debouncer = []() -> Debouncer& { return debouncer(); };
    if (!_dependencies.windowExt)
        _dependencies.windowExt = []() -> WindowExtManager& { return windowExtManager(); };
    // Kept by address, so the destructor unregisters from the same manager even if the function
    // later answers another one.
    _windowExt = &_dependencies.windowExt();
    if (!_dependencies.updateAutoLaunch)
        _dependencies.updateAutoLaunch = [](bool wanted) { autoLaunch().updateStatus(wanted); };
    _host.addListener(this);
    _windowExt->addListener(this);
    _autoLaunch =
        _ref.listen(appSettingProvider, [this](const AppSettingProps* previous, const AppSettingProps& next) {
            // The whole settings record is listened to, so a new locale alone must not touch start
            // at login. Without a previous value there is nothing to compare.
            if (!previous || previous->autoLaunch == next.autoLaunch)
                return;
            // The value and the function are copied because the call runs later, when the next
            // reference may no longer be valid.
            const bool wanted = next.autoLaunch;
            const auto update = _dependencies.updateAutoLaunch;
            _dependencies.debouncer().call(FunctionTag::autoLaunch, [update, wanted] { update(wanted); });
        });
}

WindowManager::~WindowManager() {
    // A change still waiting for its delay is dropped, not applied early.
    _dependencies.debouncer().cancel(FunctionTag::autoLaunch);
    _windowExt->removeListener(this);
    _host.removeListener(this);
}

void WindowManager::onWindowEvent(WindowEvent event) {
    switch (event) {
    case WindowEvent::moved: {
        // The event carries no coordinates, so they are read from the host: a window at x 40, y 25
        // stores left 40 and top 25.
        const QPoint position = _host.position();
        _ref.hold(windowSettingProvider)->updateState([position](const WindowProps& props) {
            WindowProps next = props;
            next.top = position.y();
            next.left = position.x();
            return next;
        });
        break;
    }
    case WindowEvent::resized: {
        const QSize size = _host.size();
        _ref.hold(windowSettingProvider)->updateState([size](const WindowProps& props) {
            WindowProps next = props;
            next.width = size.width();
            next.height = size.height();
            return next;
        });
        break;
    }
    case WindowEvent::restored:
        _dependencies.print().log(QStringLiteral("restore"));
        _dependencies.render().resume();
        break;
    case WindowEvent::minimised:
        _controller.savePreferencesDebounce();
        _dependencies.print().log(QStringLiteral("minimize"));
        _dependencies.render().pause();
        break;
    case WindowEvent::focused:
        _dependencies.print().log(QStringLiteral("focus"));
        _dependencies.render().resume();
        break;
    case WindowEvent::closeRequested:
        detached(_controller.handleBackOrExit());
        break;
    case WindowEvent::maximised:
    case WindowEvent::unmaximised:
    case WindowEvent::blurred:
        break;
    }
}

// The caller can wait until the exit work is done, whereas a close request starts its work
// detached.
QCoro::Task<> WindowManager::onShouldTerminate() {
    co_await _controller.handleExit();
}

} // namespace nuvora
