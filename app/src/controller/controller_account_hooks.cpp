/*
 * Forwards the account client's requests to the attached controller, and answers with a neutral
 * value or a finished task while none is attached. The version string comes from the system object
 * and needs no controller.
 */
#include "controller/controller_account_hooks.h"

#include "common/system.h"
#include "controller/app_controller.h"
#include "providers/app_state_providers.h"

namespace nuvora {

namespace {

// Gives callers a real task to await even without a controller.
QCoro::Task<void> nothing() {
    co_return;
}

} // namespace

bool ControllerAccountHooks::isLogin() {
    return _controller && _controller->isLogin();
}

bool ControllerAccountHooks::isContextAttached() {
    return _controller && _controller->isMounted();
}

QCoro::Task<void> ControllerAccountHooks::deviceLogin() {
    return _controller ? _controller->deviceLogin() : nothing();
}

QCoro::Task<void> ControllerAccountHooks::reLogin() {
    return _controller ? _controller->reLogin() : nothing();
}

QCoro::Task<void> ControllerAccountHooks::getProfile() {
    return _controller ? _controller->getProfile() : nothing();
}

QCoro::Task<void> ControllerAccountHooks::clearProfile() {
    return _controller ? _controller->clearProfile() : nothing();
}

void ControllerAccountHooks::toast(const QString& text) {
    if (_controller)
        _controller->showToast(text);
}

QCoro::Task<QString> ControllerAccountHooks::versionString() {
    return _system.versionString();
}

QSize ControllerAccountHooks::logicalViewSize() {
    if (!_controller)
        return defaultViewSize;
    const QSize size = _controller->ref().read(viewSizeProvider).toSize();
    // Empty means either side is zero or less: 0 by 600 yields the default 375 by 786, not a
    // mixture of both.
    return size.isEmpty() ? defaultViewSize : size;
}

} // namespace nuvora
