/*
 * Turns lifecycle states, application events and provider changes into controller calls and
 * optional hook calls. The constructor fills in missing dependencies first, then attaches the
 * event filter, the lifecycle signal and two provider listeners, all of which rely on them. A
 * lifecycle state either saves the preferences or resumes rendering, and pointer activity resumes
 * it too. The start, retry and resume hooks may stay unset, so each is tested before its call.
 */
#include "manager/app_state_manager.h"

#include "async/future.h"
#include "common/app_lifecycle.h"
#include "controller/app_controller.h"
#include "log/common_print.h"
#include "providers/derived_providers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace nuvora {

AppStateManager::AppStateManager(ProviderContainer& ref, AppController& controller, AppLifecycle& lifecycle)
    : AppStateManager(ref, controller, lifecycle, Dependencies{}) {}

AppStateManager::AppStateManager(ProviderContainer& ref, AppController& controller, AppLifecycle& lifecycle,
                                 Dependencies dependencies)
    : _ref(ref)
    , _controller(controller)
    , _dependencies(std::move(dependencies)) {
    if (!_dependencies.print)
        _dependencies.print = []() -> CommonPrint& { return commonPrint(); };
    // With `this` as the timer's context, the work is dropped if the manager is destroyed before
    // the timer fires.
    if (!_dependencies.afterNextFrame)
        _dependencies.afterNextFrame = [this](std::function<void()> work) {
            QTimer::singleShot(0, this, std::move(work));
        };
    if (!_dependencies.events)
        _dependencies.events = QCoreApplication::instance();
    if (_dependencies.events)
        _dependencies.events->installEventFilter(this);
    connect(&lifecycle, &AppLifecycle::stateChanged, this, &AppStateManager::lifecycleChanged);

    using CheckIp = Computed<VM2<int, bool>>::value_type;
    // The closing `true` delivers the current value at once, so this callback can run inside the
    // constructor. With a null `previous` the equality test is skipped and the value counts as
    // new.
    _subscriptions.push_back(_ref.listen(
        checkIpProvider,
        [this](const CheckIp* previous, const CheckIp& next) {
            // The second member: the dashboard shows network detection.
            if (!_ref.canFetchIp() || (previous && *previous == next) || !next.b)
                return;
            if (_dependencies.startCheck)
                _dependencies.startCheck();
        },
        true));
    _subscriptions.push_back(_ref.listen(configStateProvider, [this](const Config*, const Config&) {
        _controller.savePreferencesDebounce();
    }));
}

AppStateManager::~AppStateManager() {
    if (_dependencies.events)
        _dependencies.events->removeEventFilter(this);
}

void AppStateManager::lifecycleChanged(AppLifecycleState state) {
    _dependencies.print().log(toString(state));
    if (state == AppLifecycleState::paused || state == AppLifecycleState::inactive)
        detached(_controller.savePreferences());
    else
        resumeRender();
    if (state == AppLifecycleState::inactive) {
        // An injected scheduler may hold the work longer than the manager lives; the guarded
        // pointer is then null and the retry is dropped.
        const QPointer<AppStateManager> self(this);
        _dependencies.afterNextFrame([self] {
            if (self && self->_dependencies.tryStartCheck)
                self->_dependencies.tryStartCheck();
        });
    }
}

bool AppStateManager::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ApplicationPaletteChange:
        // A filter on the application also sees events bound for other objects. This test keeps
        // the same palette change, delivered to a window or widget, from updating the brightness
        // again.
        if (watched == _dependencies.events)
            _controller.updateBrightness();
        break;
    case QEvent::MouseMove:
    case QEvent::Enter:
        // The window sees every move first, whatever widget is beneath.
        if (watched->isWindowType())
            resumeRender();
        break;
    default:
        break;
    }
    // The base class answers false, so watched events still reach their receivers.
    return QObject::eventFilter(watched, event);
}

void AppStateManager::resumeRender() const {
    if (_dependencies.resumeRender)
        _dependencies.resumeRender();
}

} // namespace nuvora
