#pragma once

// The parts of the shell the controller drives. The window, tray, toasts,
// navigator and account screens register their own once they exist; until
// then each slot is empty and the controller's call does nothing.

#include "common/url_opener.h"
#include "models/view_state.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace nuvora {

class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
};

class ShellTray {
public:
    virtual ~ShellTray() = default;
    // Rebuilds icon, tooltip and menu from `state`.
    virtual QCoro::Task<> update(TrayState state) = 0;
};

class Toaster {
public:
    virtual ~Toaster() = default;
    virtual void toast(const QString& text) = 0;
};

class Navigator {
public:
    virtual ~Navigator() = default;
    virtual bool canPop() const = 0;
    // Pops every page above the first one.
    virtual void popUntilFirst() = 0;
    virtual void push(const QString& route) = 0;
};

// The signed-in account as the controller needs it.
class AccountUserSide {
public:
    virtual ~AccountUserSide() = default;
    // A user is held and it is not anonymous.
    virtual bool isLogin() const = 0;
    // A user is held (anonymous or not).
    virtual bool hasUser() const = 0;
    virtual QCoro::Task<> logout() = 0;
    virtual QCoro::Task<> getProfileFromNet() = 0;
    virtual QCoro::Task<> forceClear() = 0;
};

// Not owned; each must be cleared before it goes.
struct Shell {
    ShellWindow* window = nullptr;
    ShellTray* tray = nullptr;
    Toaster* toaster = nullptr;
    Navigator* navigator = nullptr;
    UrlOpener* opener = nullptr;
    AccountUserSide* accountUser = nullptr;
};

} // namespace nuvora
