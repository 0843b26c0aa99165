/*
 * Each operation is a coroutine that logs one info line and finishes without suspending, so a
 * caller awaiting it goes on with no user or account data touched.
 */
#include "controller/unsigned_account_user.h"

#include "log/logger.h"

namespace nuvora {

QCoro::Task<> UnsignedAccountUser::logout() {
    _log.info(QStringLiteral("account: logout skipped, no account user is held"));
    co_return;
}

QCoro::Task<> UnsignedAccountUser::getProfileFromNet() {
    _log.info(QStringLiteral("account: profile load skipped, no account user is held"));
    co_return;
}

QCoro::Task<> UnsignedAccountUser::forceClear() {
    _log.info(QStringLiteral("account: clear skipped, no account user is held"));
    co_return;
}

} // namespace nuvora
