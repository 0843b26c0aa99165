/*
 * Builds the client's paths from two roots: the application data folder, read once in the
 * constructor, and the running executable's folder, asked for on each call. Profile ids and
 * provider types must pass isSafeName before they enter a path, and a refusal or an unknown home
 * comes back as an error Result. Fixed names such as the lock file skip that check and give an
 * empty string when the home is unknown. The application's identity must be set before the first
 * appPath() call, because an instance never looks its home up again.
 */
#include "common/app_path.h"

#include "common/ext/extensions.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <atomic>

namespace nuvora {

namespace {

std::atomic<bool> resolved{false};

QString resolveHome() {
    // Runs from the constructor's initialiser, so building any AppPath, not just the shared one,
    // turns isResolved true for the rest of the process.
    resolved = true;
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

QString joined(const QString& base, const QString& name) {
    // The base may hold native separators, so it goes back to forward slashes before the name is
    // added: on Windows C:\data and profiles give C:\data\profiles.
    return QDir::toNativeSeparators(QDir::fromNativeSeparators(base) + u'/' + name);
}

Result<QString> refused(const QString& what, const QString& name) {
    return Result<QString>::error(
        QStringLiteral("refused %1 \"%2\": only letters, digits, \"_\" and \"-\" are allowed")
            .arg(what, name));
}

Result<QString> noHome() {
    return Result<QString>::error(QStringLiteral("the application data folder is unknown"));
}

} // namespace

AppPath::AppPath()
    : _home(resolveHome()) {}

bool AppPath::isResolved() {
    return resolved;
}

bool AppPath::isSafeName(const QString& name) {
    if (name.isEmpty())
        return false;
    // The ranges are spelled out in ASCII because QChar::isLetter would also accept letters of
    // other scripts. Dots and separators fail, so "a.b" is refused at its second character and
    // ".." at its first.
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                             (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
        if (!allowed)
            return false;
    }
    return true;
}

QString AppPath::underHome(const QString& relative) const {
    // Joining to an empty home would give "/profiles", a path at the root of the file system.
    return _home.isEmpty() ? QString() : joined(_home, relative);
}

QString AppPath::profilesPath() const {
    return underHome(QStringLiteral("profiles"));
}

Result<QString> AppPath::getProfilePath(const QString& profileId) const {
    if (!isSafeName(profileId))
        return refused(QStringLiteral("profile id"), profileId);
    if (_home.isEmpty())
        return noHome();
    return Result<QString>::success(joined(profilesPath(), profileId + QStringLiteral(".yaml")));
}

Result<QString> AppPath::providersDir(const QString& profileId) const {
    if (!isSafeName(profileId))
        return refused(QStringLiteral("profile id"), profileId);
    if (_home.isEmpty())
        return noHome();
    return Result<QString>::success(joined(joined(profilesPath(), QStringLiteral("providers")), profileId));
}

Result<QString> AppPath::getProvidersDirPath(const QString& profileId) const {
    return providersDir(profileId);
}

Result<QString> AppPath::getProvidersFilePath(const QString& profileId, const QString& providerType,
                                              const QString& url) const {
    const Result<QString> dir = providersDir(profileId);
    if (dir.isError())
        return dir;
    if (!isSafeName(providerType))
        return refused(QStringLiteral("provider type"), providerType);
    // The URL needs no name check because only its hash enters the path. For profile "work" and
    // type "rule" the file lies in profiles/providers/work/rule.
    return Result<QString>::success(joined(joined(*dir.data, providerType), toMd5(url)));
}

QString AppPath::sharedPreferencesPath() const {
    return underHome(QStringLiteral("shared_preferences.json"));
}

QString AppPath::lockFilePath() const {
    return underHome(QStringLiteral("Bramblet.lock"));
}

QString AppPath::executableDirPath() const {
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
}

QString AppPath::executableExtension() {
#ifdef Q_OS_WIN
    return QStringLiteral(".exe");
#else
    return {};
#endif
}

QString AppPath::corePath() const {
    return joined(executableDirPath(), QString::fromLatin1(coreName) + executableExtension());
}

QString AppPath::helperPath() const {
    return joined(executableDirPath(), QString::fromLatin1(helperName) + executableExtension());
}

const AppPath& appPath() {
    static const AppPath instance;
    return instance;
}

} // namespace nuvora
