#pragma once

#include "network/account_hooks.h"

#include <QSize>

#include <functional>

namespace nuvora {

class AppController;
class System;

// What the account client asks of the rest of the client, answered by the
// application controller: its account calls, its toasts and the device's values.
// The account client exists before the controller (the controller's container
// holds it), so the controller is attached afterwards; until then the account
// calls do nothing and no user is signed in.
class ControllerAccountHooks final : public AccountHooks {
public:
    // The view size sent with a device login until the window reports its own.
    static constexpr QSize defaultViewSize{375, 786};

    // Not owned; must outlive the account client.
    explicit ControllerAccountHooks(System& system)
        : _system(system) {}
    // Not owned; none detaches. Must outlive the account client or be detached first.
    void setController(AppController* controller) { _controller = controller; }

    bool isLogin() override;
    // A controller is attached and not shutting down.
    bool isContextAttached() override;
    QCoro::Task<void> deviceLogin() override;
    QCoro::Task<void> reLogin() override;
    QCoro::Task<void> getProfile() override;
    QCoro::Task<void> clearProfile() override;
    // Through the shell's toaster; logged when there is none yet.
    void toast(const QString& text) override;
    QCoro::Task<QString> versionString() override;
    // The view size of the application state; `defaultViewSize` while it is empty.
    QSize logicalViewSize() override;

private:
    AppController* _controller = nullptr;
    System& _system;
};

} // namespace nuvora
