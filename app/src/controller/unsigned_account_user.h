#pragma once

#include "controller/shell.h"

namespace nuvora {

class Logger;

// The account-user side until the account providers exist: it never holds a
// user, so the controller's device login always goes to the account client;
// the operations that need a user do nothing and say so in the log.
class UnsignedAccountUser final : public AccountUserSide {
public:
    // Not owned; must outlive this side.
    explicit UnsignedAccountUser(Logger& log)
        : _log(log) {}

    bool isLogin() const override { return false; }
    bool hasUser() const override { return false; }
    QCoro::Task<> logout() override;
    QCoro::Task<> getProfileFromNet() override;
    QCoro::Task<> forceClear() override;

private:
    Logger& _log;
};

} // namespace nuvora
