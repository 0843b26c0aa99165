/*
 * Settles which store holds the secrets, the system keyring or private files, and passes the
 * operations on to it. The first operation triggers the decision, and those arriving meanwhile
 * wait for its outcome. The choice goes into a record file that later starts obey, so secrets are
 * looked for where they were put. When nothing can be settled, a store whose operations all fail
 * takes the place, so that callers get the reason and not an "absent" answer.
 */
#include "storage/secret_store_choice.h"

#include "async/future.h"
#include "common/app_path.h"
#include "log/logger.h"
#include "storage/kv_stores.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nuvora {

namespace {

// Every operation fails with why no store could be chosen.
class UnusableSecretStore final : public SecretStore {
public:
    explicit UnusableSecretStore(QString why)
        : _why(std::move(why)) {}
    // An error and not none: none would tell getOrGenerateSecretKey to make a new key.
    QCoro::Task<Result<std::optional<QString>>> read(QString) override {
        co_return Result<std::optional<QString>>::error(_why);
    }
    QCoro::Task<Result<bool>> write(QString, QString) override { co_return Result<bool>::error(_why); }
    QCoro::Task<Result<bool>> replace(QString, QString) override { co_return Result<bool>::error(_why); }
    QCoro::Task<Result<bool>> remove(QString) override { co_return Result<bool>::error(_why); }

private:
    QString _why;
};

// Compares with the names writeRecord uses, so both directions stay in step. The match is exact:
// "Keyring" gives none.
std::optional<ChosenSecretStore::Kind> kindFromName(const QString& name) {
    if (name == ChosenSecretStore::kindName(ChosenSecretStore::Kind::keyring))
        return ChosenSecretStore::Kind::keyring;
    if (name == ChosenSecretStore::kindName(ChosenSecretStore::Kind::file))
        return ChosenSecretStore::Kind::file;
    return std::nullopt;
}

// The recorded kind; none when there is no record; an error when it cannot be read.
Result<std::optional<ChosenSecretStore::Kind>> readRecord(const QString& path) {
    using Answer = Result<std::optional<ChosenSecretStore::Kind>>;
    QFile file(path);
    if (!file.exists())
        return Answer::success(std::nullopt);
    if (!file.open(QIODevice::ReadOnly))
        return Answer::error(QStringLiteral("cannot read the secure store record ") + path +
                             QStringLiteral(": ") + file.errorString());
    // Trimming drops the newline that writeRecord adds, so "file\n" is read as "file".
    const auto kind = kindFromName(QString::fromUtf8(file.read(64)).trimmed());
    // An unknown word is an error, not a missing record, because a missing one would let decide()
    // choose anew.
    if (!kind)
        return Answer::error(QStringLiteral("the secure store record is unreadable: ") + path);
    return Answer::success(kind);
}

// None on success, else the reason. Without a successful commit a former record stays as it was.
std::optional<QString> writeRecord(const QString& path, ChosenSecretStore::Kind kind) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot make the folder of ") + path;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write((ChosenSecretStore::kindName(kind) + u'\n').toUtf8()) < 0 || !file.commit())
        return QStringLiteral("cannot record the secure store choice in ") + path + QStringLiteral(": ") +
               file.errorString();
    return std::nullopt;
}

} // namespace

ChosenSecretStore::ChosenSecretStore(Settings settings)
    : _settings(std::move(settings)) {}

ChosenSecretStore::~ChosenSecretStore() = default;

QString ChosenSecretStore::kindName(Kind kind) {
    return kind == Kind::keyring ? QStringLiteral("keyring") : QStringLiteral("file");
}

QCoro::Task<void> ChosenSecretStore::decide() {
    std::optional<Kind> kind;
    QString failure;
    bool fresh = false;
    const auto recorded = readRecord(_settings.recordPath);
    // A relative path would follow the working directory, so the secrets would be sought in
    // another place whenever the program is started elsewhere.
    if (QDir::isRelativePath(_settings.fileFolder) || QDir::isRelativePath(_settings.recordPath)) {
        failure = QStringLiteral("the folders of the secure store are unknown");
    } else if (recorded.isError()) {
        failure = recorded.message;
    } else if (*recorded.data) {
        // Obeyed without a probe: if the keyring does not answer today, switching to files would
        // miss the secrets it holds.
        kind = *recorded.data;
    } else {
        const FileSecretStore files(_settings.fileFolder);
        const auto fileKey = files.readNow(kStoreKeyEntry);
        // Needs a readable entry. A failed read counts like an absent key here and leaves the
        // decision to the branches below.
        if (fileKey.isSuccess() && *fileKey.data) {
            kind = Kind::file; // the key is there: the record alone was lost
        } else if (QFile::exists(_settings.encryptedStorePath)) {
            // A fresh choice could pick the store without the key and make a new one.
            failure = QStringLiteral("no record of the secure store while encrypted_kv holds values: ") +
                      _settings.recordPath;
        } else {
            // The one case that depends on the probe: no record, no key file and no encrypted
            // store, so there is nothing yet that a choice could lose.
            const bool reachable =
                co_await KeychainSecretStore::isSecretServiceReachable(_settings.probeLimit);
            kind = reachable ? Kind::keyring : Kind::file;
            fresh = true;
        }
        // Recorded before the store is put to use. A choice that cannot be recorded is given up,
        // since the next start might choose differently and not find the key. This also restores a
        // lost record when the key file was found.
        if (kind) {
            if (auto problem = writeRecord(_settings.recordPath, *kind)) {
                failure = *problem;
                kind.reset();
            }
        }
    }

    if (!kind) {
        logger().error(QStringLiteral("no secure credential store can be used"), failure);
        _store = std::make_unique<UnusableSecretStore>(failure);
    } else if (*kind == Kind::keyring) {
        logger().info(QStringLiteral("secure credential store: the system keyring, service ") +
                      _settings.keyringService);
        _store = std::make_unique<KeychainSecretStore>(_settings.keyringService, _settings.keyringLimits);
    } else {
        // The reason in brackets appears only after a failed probe, not when the file store came
        // from the record or from a key found in it.
        logger().info(
            QStringLiteral("secure credential store: a file readable only by this user in ") +
            _settings.fileFolder +
            (fresh ? QStringLiteral(" (no Secret Service answers on the session bus)") : QString()));
        _store = std::make_unique<FileSecretStore>(_settings.fileFolder);
    }
    // Stays none beside the failing store, which is how kind() tells that nothing was chosen.
    _kind = kind;
}

// Has three states: decided, being decided, not begun. The pointer stays owned by this object, so
// it must not be kept beyond it.
QCoro::Task<SecretStore*> ChosenSecretStore::chosen() {
    if (_store)
        co_return _store.get();
    if (_deciding) {
        // Another operation is deciding; its outcome is this one's.
        const Completer<bool> deciding = *_deciding;
        co_await deciding.future();
        co_return _store.get();
    }
    // Set before decide() can suspend, so that an operation starting meanwhile waits above and
    // does not probe and write the record a second time.
    _deciding.emplace();
    Completer<bool> deciding = *_deciding;
    co_await decide();
    // Completed after decide() has set `_store`, which the waiting operations read as soon as they
    // resume.
    deciding.complete(true);
    co_return _store.get();
}

// Makes the choice if none was made yet, so asking for the kind can probe the keyring and write
// the record.
QCoro::Task<std::optional<ChosenSecretStore::Kind>> ChosenSecretStore::kind() {
    co_await chosen();
    co_return _kind;
}

QCoro::Task<Result<std::optional<QString>>> ChosenSecretStore::read(QString entry) {
    // The parameters are held by value in the coroutine, so they outlast the wait for the choice
    // and can then be moved on.
    SecretStore* store = co_await chosen();
    co_return co_await store->read(std::move(entry));
}

QCoro::Task<Result<bool>> ChosenSecretStore::write(QString entry, QString value) {
    SecretStore* store = co_await chosen();
    co_return co_await store->write(std::move(entry), std::move(value));
}

QCoro::Task<Result<bool>> ChosenSecretStore::replace(QString entry, QString value) {
    SecretStore* store = co_await chosen();
    co_return co_await store->replace(std::move(entry), std::move(value));
}

QCoro::Task<Result<bool>> ChosenSecretStore::remove(QString entry) {
    SecretStore* store = co_await chosen();
    co_return co_await store->remove(std::move(entry));
}

// Created at the first call and not deleted, so it is not destroyed along with other static
// objects at exit.
SecretStore& secretStore() {
    static auto* instance = [] {
        const QString stores = kvStores().folder();
        ChosenSecretStore::Settings settings;
        // The record lies beside the encrypted store, so deleting that folder removes both. The
        // key file is kept elsewhere and, if it remains, leads the next start back to the file
        // store.
        settings.recordPath = QDir(stores).filePath(QStringLiteral("secret_store"));
        settings.encryptedStorePath =
            QDir(stores).filePath(KvStores::kEncryptedName + QStringLiteral(".sqlite"));
        settings.fileFolder = appPath().homeDirPath() + QStringLiteral("/secrets");
        settings.keyringService = keyringServiceName();
        return new ChosenSecretStore(std::move(settings));
    }();
    return *instance;
}

} // namespace nuvora
