#pragma once

#include "common/app_path.h"
#include "models/profile.h"
#include "models/result.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace nuvora {

class Request;

// Checks an engine configuration text: answers an error text, empty when the
// text is valid. Callers pass the engine's check
// (`[](QString t) { return clashCore().validateConfig(std::move(t)); }`), whose
// "no answer" is a non-empty text too, so a silent engine never lets a file through.
using ConfigValidator = std::function<QCoro::Task<QString>(QString)>;

// A profile's configuration file (`AppPath::getProfilePath`): whether it
// exists, its time, and validated saves and downloads. No operation changes
// the settings' profile list: callers put the returned profile into it.
// A failed save leaves the file as it was; a save replaces the file atomically.
class ProfileFiles final {
    Q_DISABLE_COPY_MOVE(ProfileFiles)
public:
    // `paths` places the files; `http` downloads subscriptions.
    ProfileFiles(AppPath paths, Request& http);

    // The file's path, or why the profile has none (an id that names no file).
    Result<QString> filePath(const Profile& profile) const;
    // Whether the profile's file exists.
    bool check(const Profile& profile) const;
    // The file's last modification in microseconds since the epoch; nothing
    // when it does not exist (no file is created for the asking), so a caller
    // comparing times treats a missing file as changed.
    std::optional<qint64> profileLastModified(const Profile& profile) const;

    // Validates `text` and writes it (as UTF-8). The profile with
    // `lastUpdateDate` now, or the validator's answer as the error.
    QCoro::Task<Result<Profile>> saveFileWithString(Profile profile, QString text, ConfigValidator validate);
    // The same for downloaded bytes, validated as strict UTF-8 and written
    // unchanged; bytes that are not UTF-8 are an error and written nowhere.
    QCoro::Task<Result<Profile>> saveFile(Profile profile, QByteArray bytes, ConfigValidator validate);
    // Downloads the profile's http or https `url` and saves it. The label is
    // kept, else taken from the answer's Content-Disposition file name, else
    // the id; the quota comes from "subscription-userinfo" (zeros without it).
    QCoro::Task<Result<Profile>> update(Profile profile, ConfigValidator validate);
    // Restores a missing file of a profile that has a `url` by `update`,
    // dropping the updated profile: true when it downloaded, false when there
    // was nothing to do.
    QCoro::Task<Result<bool>> checkAndUpdate(Profile profile, ConfigValidator validate);

private:
    QCoro::Task<Result<Profile>> validateAndWrite(Profile profile, QString text, QByteArray bytes,
                                                  ConfigValidator validate);

    AppPath _paths;
    Request& _http;
};

// The process-wide instance over `appPath()` and `request()`, created on first use.
ProfileFiles& profileFiles();

} // namespace nuvora
