/*
 * Saves and downloads the configuration files of profiles, writing nothing to disk until a
 * validator has accepted the text. Text and raw bytes both end in validateAndWrite, which finds
 * the path, awaits the validator, writes in a worker and hands back the profile with a new time. A
 * download fills in label and quota first and then takes the same way, and a missing file is
 * restored by such a download. Failures travel as Result errors, and a RequestError from the
 * download is turned into one.
 */
#include "storage/profile_files.h"

#include "async/worker.h"
#include "common/request.h"
#include "common/utils.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QUrl>

#include <utility>

namespace nuvora {

namespace {

// Off the UI thread: a configuration can be megabytes. The whole file or
// nothing: a crash mid-write leaves the former content.
Result<bool> writeAtomically(const QString& path, const QByteArray& bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return Result<bool>::error(QStringLiteral("cannot create the profiles folder"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return Result<bool>::error(
            QStringLiteral("cannot write the profile file: %1").arg(file.errorString()));
    // A short write counts as a failure. Leaving without a successful commit discards QSaveFile's
    // temporary file, so the former file stays.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return Result<bool>::error(
            QStringLiteral("cannot write the profile file: %1").arg(file.errorString()));
    return Result<bool>::success(true);
}

// Carries a message into a Result of another type, as when the writer's Result<bool> ends a task
// that answers Result<Profile>.
template <typename T>
Result<T> failedWith(const QString& message) {
    return Result<T>::error(message);
}

} // namespace

ProfileFiles::ProfileFiles(AppPath paths, Request& http)
    : _paths(std::move(paths))
    , _http(http) {}

Result<QString> ProfileFiles::filePath(const Profile& profile) const {
    return _paths.getProfilePath(profile.id);
}

// An id that has no path counts as a missing file, and so does a folder at that path.
bool ProfileFiles::check(const Profile& profile) const {
    const Result<QString> path = filePath(profile);
    return path.isSuccess() && QFileInfo(*path.data).isFile();
}

std::optional<qint64> ProfileFiles::profileLastModified(const Profile& profile) const {
    const Result<QString> path = filePath(profile);
    if (path.isError())
        return std::nullopt;
    const QFileInfo info(*path.data);
    if (!info.isFile())
        return std::nullopt;
    // Qt gives milliseconds, so 1500 becomes 1500000 and the last three digits are zero.
    return info.lastModified().toMSecsSinceEpoch() * 1000;
}

QCoro::Task<Result<Profile>> ProfileFiles::saveFileWithString(Profile profile, QString text,
                                                              ConfigValidator validate) {
    // Made in a statement of its own because the call below moves `text` away, and the order in
    // which arguments are evaluated is not fixed.
    QByteArray bytes = text.toUtf8();
    // Each task is named before it is awaited: GCC 12 mishandles temporaries
    // in a full-expression that holds co_await.
    auto saving =
        validateAndWrite(std::move(profile), std::move(text), std::move(bytes), std::move(validate));
    co_return co_await std::move(saving);
}

QCoro::Task<Result<Profile>> ProfileFiles::saveFile(Profile profile, QByteArray bytes,
                                                    ConfigValidator validate) {
    // Stateless: a sequence cut off at the end is an error, not kept for a next chunk.
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works lazily: converting to QString is what runs it. With `auto` here, hasError
    // would be asked before a byte was decoded.
    QString text = strict.decode(bytes);
    if (strict.hasError())
        co_return failedWith<Profile>(QStringLiteral("the configuration is not valid UTF-8 text"));
    auto saving =
        validateAndWrite(std::move(profile), std::move(text), std::move(bytes), std::move(validate));
    co_return co_await std::move(saving);
}

QCoro::Task<Result<Profile>> ProfileFiles::validateAndWrite(Profile profile, QString text, QByteArray bytes,
                                                            ConfigValidator validate) {
    const Result<QString> path = filePath(profile);
    if (path.isError())
        co_return failedWith<Profile>(path.message);
    // Calling an empty std::function would throw, so its absence is answered as an ordinary error.
    if (!validate)
        co_return failedWith<Profile>(QStringLiteral("no configuration check was given"));
    auto checking = validate(std::move(text));
    const QString answer = co_await std::move(checking);
    if (!answer.isEmpty())
        co_return failedWith<Profile>(answer);

    const QString target = *path.data;
    // The closure owns its path and bytes, so the worker thread uses nothing from this coroutine's
    // frame.
    std::function<Result<bool>()> write = [target, bytes = std::move(bytes)] {
        return writeAtomically(target, bytes);
    };
    auto writing = runInWorker<Result<bool>>(std::move(write));
    const Result<bool> written = co_await std::move(writing);
    if (written.isError())
        co_return failedWith<Profile>(written.message);
    // Stamped after the write has succeeded; the failing returns above carry no profile at all.
    profile.lastUpdateDate = QDateTime::currentDateTime();
    co_return Result<Profile>::success(std::move(profile));
}

QCoro::Task<Result<Profile>> ProfileFiles::update(Profile profile, ConfigValidator validate) {
    const QUrl url(profile.url);
    // Declared outside the try because the headers and the body are used after it.
    FileResponse response;
    try {
        auto downloading = _http.getFileResponseForUrl(url);
        response = co_await std::move(downloading);
    } catch (const RequestError& error) {
        co_return failedWith<Profile>(error.message());
    }
    const std::optional<QString> disposition = response.header("content-disposition");
    const std::optional<QString> quota = response.header("subscription-userinfo");
    // The test is for presence, not for text: a label that is set but empty is kept.
    if (!profile.label) {
        const std::optional<QString> named = utils().getFileNameForDisposition(disposition);
        profile.label = named ? *named : profile.id;
    }
    // Set on every download, also without the header, so a quota from an earlier download does not
    // linger.
    profile.subscriptionInfo = SubscriptionInfo::formHString(quota);
    auto saving = saveFile(std::move(profile), std::move(response.body), std::move(validate));
    co_return co_await std::move(saving);
}

QCoro::Task<Result<bool>> ProfileFiles::checkAndUpdate(Profile profile, ConfigValidator validate) {
    if (profile.url.isEmpty() || check(profile))
        co_return Result<bool>::success(false);
    auto updating = update(std::move(profile), std::move(validate));
    const Result<Profile> updated = co_await std::move(updating);
    if (updated.isError())
        co_return failedWith<bool>(updated.message);
    co_return Result<bool>::success(true);
}

// The first call fixes the paths and the request object for the rest of the process.
ProfileFiles& profileFiles() {
    static ProfileFiles instance(appPath(), request());
    return instance;
}

} // namespace nuvora
