#include "common/app_identity.h"

#include "common/app_path.h"
#include "log/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <atomic>

namespace nuvora {

namespace {

std::atomic<bool> identitySet{false};

// Qt answers a folder under "/" (or a relative one) for an empty or relative
// home instead of none, so the home is checked before any path is built on it.
std::optional<QString> homeProblem() {
#if !defined(Q_OS_WIN)
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        return QStringLiteral("the home folder is unknown: HOME is empty or not set");
    if (QDir::isRelativePath(home))
        return QStringLiteral("the home folder is unknown: HOME \"%1\" is not an absolute path").arg(home);
#endif
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data.isEmpty() || QDir::isRelativePath(data))
        return QStringLiteral("the application data folder is unknown");
    return std::nullopt;
}

} // namespace

std::optional<QString> setUpAppIdentity() {
    if (!QCoreApplication::instance())
        return QStringLiteral("the application object must exist before start-up");
    // Resolved under another name, they would point at another folder for the
    // whole run.
    if (AppPath::isResolved())
        return QStringLiteral("the application paths were resolved before the application was named");
    if (isLoggerCreated())
        return QStringLiteral("the logger was created before the application was named");
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppPath::appName));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppPath::appName));
    if (auto problem = homeProblem())
        return problem;
    identitySet = true;
    return std::nullopt;
}

bool isAppIdentitySet() {
    return identitySet;
}

} // namespace nuvora
