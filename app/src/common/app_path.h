#pragma once

#include "models/result.h"

#include <QString>

namespace nuvora {

// Where the client keeps its files and where its companion programs lie. The
// getters only build paths: none creates a folder or a file. Profile ids and
// provider types must be letters, digits, "_" or "-", so no path leaves its folder.
class AppPath final {
public:
    static constexpr auto appName = "Nuvora";
    static constexpr auto coreName = "BrambletCore";
    static constexpr auto helperName = "BrambletHelperService";

    // Resolves the home directory now: the per-user application data folder
    // for the names setUpAppIdentity gives. A later change is not seen.
    AppPath();

    // Whether an AppPath has been built in this process: after that, naming the
    // application no longer moves the paths.
    static bool isResolved();

    // Empty (as are the paths below it) when the platform reports no such folder.
    QString homeDirPath() const { return _home; }
    QString profilesPath() const;
    // A path, or why none can be built.
    Result<QString> getProfilePath(const QString& profileId) const;
    Result<QString> getProvidersDirPath(const QString& profileId) const;
    // The file for a provider: named by the MD5 of its URL.
    Result<QString> getProvidersFilePath(const QString& profileId, const QString& providerType,
                                         const QString& url) const;
    QString sharedPreferencesPath() const;
    QString lockFilePath() const;

    // The running executable's folder, whatever the working directory is.
    QString executableDirPath() const;
    // ".exe" on Windows, empty elsewhere.
    static QString executableExtension();
    QString corePath() const;
    QString helperPath() const;

    // Whether `name` may name a folder or file under ours.
    static bool isSafeName(const QString& name);

private:
    QString underHome(const QString& relative) const;
    Result<QString> providersDir(const QString& profileId) const;

    QString _home;
};

// The process-wide instance, created on first use.
const AppPath& appPath();

} // namespace nuvora
