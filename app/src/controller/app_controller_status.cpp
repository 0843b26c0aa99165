// Start-up, exit, the shell's small requests and the account calls.

#include "controller/app_controller.h"

namespace nuvora {

// TODO(controller): bodies follow.
QCoro::Task<> AppController::init() {
    co_return;
}
QCoro::Task<> AppController::handleExit() {
    co_return;
}
QCoro::Task<> AppController::handleBackOrExit() {
    co_return;
}
void AppController::backBlock() {}
void AppController::unBackBlock() {}
QCoro::Task<> AppController::savePreferences() {
    co_return;
}
void AppController::savePreferencesDebounce() {}
QCoro::Task<> AppController::updateTray() {
    co_return;
}
void AppController::updateBrightness() {}
void AppController::toPage() {}
QCoro::Task<> AppController::updateLocalIp() {
    co_return;
}
void AppController::checkUpdate(QPointer<QObject>, bool) {}
void AppController::initLink() {}
bool AppController::isLogin() const {
    return false;
}
QCoro::Task<> AppController::deviceLogin() {
    co_return;
}
QCoro::Task<> AppController::reLogin() {
    co_return;
}
QCoro::Task<> AppController::getProfile() {
    co_return;
}
QCoro::Task<> AppController::clearProfile() {
    co_return;
}
QCoro::Task<> AppController::_initStatus() {
    co_return;
}
QCoro::Task<> AppController::_handlePreference() {
    co_return;
}

} // namespace nuvora
