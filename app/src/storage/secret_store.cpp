/*
 * Keeps each secret in a file of its own through POSIX calls, and makes the store key when it is
 * first needed. Each operation checks the folder before touching an entry; reading then checks the
 * opened file too, while both kinds of write share one routine that fills a temporary file and
 * moves it into place. The coroutine forms run the synchronous ones without suspending, so they
 * block the calling thread. Key generation works over any SecretStore and depends on absence and
 * failure being told apart.
 */
#include "storage/secret_store.h"

#include "storage/storage_error.h"
#include "storage/value_cipher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvora {

namespace {

// Reads errno, so it must be called right after the failing call, before another one can change
// it.
QString systemError(const QString& what, const QString& path) {
    return what + QStringLiteral(" ") + path + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(errno));
}

// Owned by this user and closed to everyone else.
bool isPrivate(const struct stat& info) {
    // The mask 077 covers the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and
    // is refused.
    return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The folder, made now when `create`; none when it is fine, else the reason.
std::optional<QString> checkFolder(const QString& folder, bool create) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat info {};
    // lstat does not follow links, so a symbolic link in the folder's place fails the directory
    // test below.
    if (::lstat(path.constData(), &info) != 0) {
        if (errno != ENOENT)
            return systemError(QStringLiteral("cannot inspect"), folder);
        // For reading and removing, a missing folder is fine: the open or unlink that follows
        // reports ENOENT, which means an absent entry.
        if (!create)
            return std::nullopt;
        const QString parent = QFileInfo(folder).absolutePath();
        if (!QDir().mkpath(parent))
            return QStringLiteral("cannot make ") + parent;
        // Made with 0700 from the start, unlike the parents from mkpath. EEXIST means someone else
        // made it in between, so the second lstat judges whatever is there now.
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return systemError(QStringLiteral("cannot make"), folder);
        if (::lstat(path.constData(), &info) != 0)
            return systemError(QStringLiteral("cannot inspect"), folder);
    }
    if (!S_ISDIR(info.st_mode) || !isPrivate(info))
        return QStringLiteral("refused: the secret folder is open to others or not ours: ") + folder;
    return std::nullopt;
}

} // namespace

QString FileSecretStore::entryPath(const QString& entry) const {
    return QDir(_folder).filePath(entry);
}

Result<std::optional<QString>> FileSecretStore::readNow(const QString& entry) const {
    if (auto problem = checkFolder(_folder, false))
        return Result<std::optional<QString>>::error(*problem);
    const QString path = entryPath(entry);
    // O_NOFOLLOW refuses an entry that is a symbolic link, and O_CLOEXEC closes the descriptor in
    // programs started by exec.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Result<std::optional<QString>>::success(std::nullopt);
        return Result<std::optional<QString>>::error(systemError(QStringLiteral("cannot open"), path));
    }
    struct stat info {};
    QByteArray content;
    std::optional<QString> problem;
    // The check is on the descriptor, not on the path, so the file judged is the file read even if
    // the name is given to another one meanwhile.
    if (::fstat(fd, &info) != 0)
        problem = systemError(QStringLiteral("cannot inspect"), path);
    else if (!S_ISREG(info.st_mode) || !isPrivate(info))
        problem = QStringLiteral("refused: the secret file is open to others or not ours: ") + path;
    // Skipped when the check above failed. A read of 0 is the end of the file, and an interrupted
    // read is tried again.
    while (!problem) {
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            problem = systemError(QStringLiteral("cannot read"), path);
        if (got <= 0)
            break;
        content.append(buffer, got);
    }
    ::close(fd);
    if (problem)
        return Result<std::optional<QString>>::error(*problem);
    return Result<std::optional<QString>>::success(QString::fromUtf8(content));
}

Result<bool> FileSecretStore::writeNow(const QString& entry, const QString& value) const {
    return store(entry, value, Existing::keep);
}

Result<bool> FileSecretStore::replaceNow(const QString& entry, const QString& value) const {
    return store(entry, value, Existing::replace);
}

Result<bool> FileSecretStore::removeNow(const QString& entry) const {
    if (auto problem = checkFolder(_folder, false))
        return Result<bool>::error(*problem);
    const QString path = entryPath(entry);
    // ENOENT covers a missing entry as well as a missing folder.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return Result<bool>::error(systemError(QStringLiteral("cannot remove"), path));
    return Result<bool>::success(true);
}

Result<bool> FileSecretStore::store(const QString& entry, const QString& value, Existing existing) const {
    if (auto problem = checkFolder(_folder, true))
        return Result<bool>::error(*problem);
    const QString path = entryPath(entry);
    // Written whole under a temporary name, then linked (or renamed) in: the
    // entry appears complete or not at all, and link() never replaces one.
    const QString temporary = entryPath(QStringLiteral(".") + entry + QStringLiteral(".") +
                                        QString::fromLatin1(secureRandomBytes(6).toHex()));
    const QByteArray temporaryName = QFile::encodeName(temporary);
    // O_EXCL makes an existing name an error, so two writers cannot share a temporary file.
    const int fd =
        ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result<bool>::error(systemError(QStringLiteral("cannot create"), temporary));
    const QByteArray data = value.toUtf8();
    qsizetype done = 0;
    // The umask can take bits from the mode given to open: 0200 would leave 0400. fchmod sets
    // exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    // A write may take only part: after 10 of 24 bytes the next starts at offset 10. An empty
    // value skips the loop and gives an empty file.
    while (ok && done < data.size()) {
        const ssize_t put = ::write(fd, data.constData() + done, std::size_t(data.size() - done));
        if (put < 0 && errno == EINTR)
            continue;
        ok = put > 0;
        done += ok ? put : 0;
    }
    // The content is flushed before the entry gets its name, so a crash does not leave the name on
    // unwritten data.
    ok = ok && ::fsync(fd) == 0;
    // The text is built before close, which may change errno.
    QString problem = ok ? QString() : systemError(QStringLiteral("cannot write"), temporary);
    ::close(fd);
    const QByteArray pathName = QFile::encodeName(path);
    // A successful rename uses up the temporary name, so the unlink below then finds nothing.
    // After link, that unlink drops the second name of the same file.
    if (ok && existing == Existing::replace &&
        ::rename(temporaryName.constData(), pathName.constData()) != 0) {
        ok = false;
        problem = systemError(QStringLiteral("cannot store"), path);
    }
    if (ok && existing == Existing::keep && ::link(temporaryName.constData(), pathName.constData()) != 0) {
        ok = false;
        problem = errno == EEXIST ? QStringLiteral("the secret exists already and is kept: ") + path
                                  : systemError(QStringLiteral("cannot store"), path);
    }
    ::unlink(temporaryName.constData());
    if (!ok)
        return Result<bool>::error(problem);
    // Flushes the new name itself. The entry is already in place, so a failure here does not
    // change the answer.
    const int folderFd = ::open(QFile::encodeName(_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return Result<bool>::success(true);
}

QCoro::Task<Result<std::optional<QString>>> FileSecretStore::read(QString entry) {
    co_return readNow(entry);
}

QCoro::Task<Result<bool>> FileSecretStore::write(QString entry, QString value) {
    co_return writeNow(entry, value);
}

QCoro::Task<Result<bool>> FileSecretStore::replace(QString entry, QString value) {
    co_return replaceNow(entry, value);
}

QCoro::Task<Result<bool>> FileSecretStore::remove(QString entry) {
    co_return removeNow(entry);
}

QCoro::Task<Result<QString>> getOrGenerateSecretKey(SecretStore& secrets) {
    const Result<std::optional<QString>> stored = co_await secrets.read(kStoreKeyEntry);
    // Taking a failed read for an absent entry would make a second key, which could not open
    // values encrypted with the first.
    if (stored.isError())
        co_return Result<QString>::error(stored.message);
    // The outer optional is the Result's data, the inner one the entry. An empty stored text still
    // counts as present.
    if (stored.data && *stored.data)
        co_return Result<QString>::success(**stored.data);
    QByteArray random;
    try {
        random = secureRandomBytes(16);
    } catch (const StorageError& error) {
        co_return Result<QString>::error(QString::fromUtf8(error.what()));
    }
    // 16 bytes are five groups of three and one byte over: 20 characters, then two more and "==".
    const QString key = QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding));
    // write, not replace: a key stored by someone else since the read makes this fail instead of
    // being overwritten.
    const Result<bool> written = co_await secrets.write(kStoreKeyEntry, key);
    if (written.isError())
        co_return Result<QString>::error(written.message);
    co_return Result<QString>::success(key);
}

} // namespace nuvora
