#pragma once

#include <QCoro/QCoroTask>
#include <QSize>
#include <QString>

namespace nuvora {

// What the account client asks of the rest of the client: the application
// controller's account calls, the toast and the device's screen values. The
// controller fills it; tests give their own.
class AccountHooks {
public:
    virtual ~AccountHooks() = default;

    // A user profile is held and its user is not anonymous.
    virtual bool isLogin() = 0;
    // The controller exists and its screen is still shown.
    virtual bool isContextAttached() = 0;
    // Without a signed-in user: the device login; with one: the logout, which
    // ends in the device login.
    virtual QCoro::Task<void> deviceLogin() = 0;
    // Device login, then the sign-in screen (when the controller's screen is
    // still shown). The account client starts it and does not wait for it.
    virtual QCoro::Task<void> reLogin() = 0;
    // Loads the account profile with the current token.
    virtual QCoro::Task<void> getProfile() = 0;
    // Drops the held account profile.
    virtual QCoro::Task<void> clearProfile() = 0;
    virtual void toast(const QString& text) = 0;
    // The OS's major version as text.
    virtual QCoro::Task<QString> versionString() = 0;
    // The main window's view in logical pixels.
    virtual QSize logicalViewSize() = 0;
};

} // namespace nuvora
