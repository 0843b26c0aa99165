// Profiles, the configuration apply and the run.

#include "controller/app_controller.h"

namespace nuvora {

// TODO(controller): bodies follow.
QCoro::Task<bool> AppController::applyProfile(bool) {
    co_return false;
}
void AppController::applyProfileDebounce(bool) {}
QCoro::Task<bool> AppController::setupClashConfig() {
    co_return false;
}
QCoro::Task<> AppController::updateProviders() {
    co_return;
}
QCoro::Task<bool> AppController::switchProfile(QString) {
    co_return false;
}
void AppController::handleChangeProfile() {}
QCoro::Task<> AppController::addProfileFormString(QString, QString, QString) {
    co_return;
}
QCoro::Task<> AppController::addProfileFormURL(QString) {
    co_return;
}
QCoro::Task<> AppController::addProfile(Profile) {
    co_return;
}
QCoro::Task<> AppController::updateProfile(Profile) {
    co_return;
}
QCoro::Task<> AppController::autoUpdateProfiles() {
    co_return;
}
QCoro::Task<> AppController::deleteProfile(QString) {
    co_return;
}
QCoro::Task<> AppController::clearEffect(QString) {
    co_return;
}
QCoro::Task<> AppController::clearAllProfile() {
    co_return;
}
QCoro::Task<> AppController::restartCore() {
    co_return;
}
QCoro::Task<> AppController::updateStatus(bool) {
    co_return;
}
void AppController::updateStart() {}
QCoro::Task<> AppController::updateTraffic() {
    co_return;
}
void AppController::updateTun() {}
void AppController::updateSystemProxy() {}
QCoro::Task<bool> AppController::_applyProfile() {
    co_return false;
}
QCoro::Task<> AppController::_setupClashConfig() {
    co_return;
}
QCoro::Task<Result<bool>> AppController::_requestAdmin(bool wanted) {
    co_return Result<bool>::success(wanted);
}
QCoro::Task<> AppController::_initCore() {
    co_return;
}

} // namespace nuvora
