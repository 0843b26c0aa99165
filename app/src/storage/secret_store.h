#pragma once

#include "models/result.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace nuvora {

// Where the store key of the encrypted store is kept: the platform's secure
// credential store, or the file fallback below where there is none. The
// keyring implementation goes behind this same interface.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // None when the entry is absent; an error when the store cannot be read
    // (a locked keyring is an error, never "absent").
    virtual QCoro::Task<Result<std::optional<QString>>> read(QString entry) = 0;
    // Stores a new entry; an entry that exists already is an error and is
    // left as it is.
    virtual QCoro::Task<Result<bool>> write(QString entry, QString value) = 0;
    // Stores the entry, replacing one that exists (credentials the user may
    // change, never the store key).
    virtual QCoro::Task<Result<bool>> replace(QString entry, QString value) = 0;
    // Removes the entry; an absent entry is success.
    virtual QCoro::Task<Result<bool>> remove(QString entry) = 0;
};

// The fallback where no secure credential store exists: one file per entry,
// mode 0600, in a folder of mode 0700 owned by this user. A file or folder that
// others may read or write is refused, not repaired. Entries are created
// atomically and never replaced.
class FileSecretStore final : public SecretStore {
public:
    // The folder is made (mode 0700) when the first entry is written.
    explicit FileSecretStore(QString folder)
        : _folder(std::move(folder)) {}

    QString folder() const { return _folder; }
    QString entryPath(const QString& entry) const;

    QCoro::Task<Result<std::optional<QString>>> read(QString entry) override;
    QCoro::Task<Result<bool>> write(QString entry, QString value) override;
    QCoro::Task<Result<bool>> replace(QString entry, QString value) override;
    QCoro::Task<Result<bool>> remove(QString entry) override;

    // The synchronous forms of the four above.
    Result<std::optional<QString>> readNow(const QString& entry) const;
    Result<bool> writeNow(const QString& entry, const QString& value) const;
    Result<bool> replaceNow(const QString& entry, const QString& value) const;
    Result<bool> removeNow(const QString& entry) const;

private:
    enum class Existing { keep, replace };
    Result<bool> store(const QString& entry, const QString& value, Existing existing) const;

    QString _folder;
};

// The entry that holds the encrypted store's key.
inline const QString kStoreKeyEntry = QStringLiteral("mmkv_secret_key");

// The message that stops start-up when no usable store key can be had.
inline const QString kStoreKeyFailedMessage = QStringLiteral("获取或生成用于 MMKV 加密的密钥失败");

// The stored key, unchanged; when the entry is absent a new one (URL-safe
// Base64 of 16 secure random bytes, 24 characters) is written and returned.
// A failing read or write is an error; a stored key is never replaced.
QCoro::Task<Result<QString>> getOrGenerateSecretKey(SecretStore& secrets);

} // namespace nuvora
