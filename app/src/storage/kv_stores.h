#pragma once

#include "storage/kv_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nuvora {

class SecretStore;

// The client's two key-value stores in one folder: the default store, opened
// at its first use, and the encrypted store "encrypted_kv", opened once during
// start-up with the key kept in the secret store.
class KvStores final {
public:
    static inline const QString kDefaultName = QStringLiteral("mmkv.default");
    static inline const QString kEncryptedName = QStringLiteral("encrypted_kv");

    explicit KvStores(QString folder)
        : _folder(std::move(folder)) {}
    KvStores(const KvStores&) = delete;
    KvStores& operator=(const KvStores&) = delete;

    QString folder() const { return _folder; }

    // The library's initialisation, before any store is used: makes the
    // stores' folder (mode 0700). Throws StorageError when it cannot.
    void initialize();

    // Throws StorageError when the file cannot be opened.
    KvStore& defaultStore();

    // Obtains the key, opens the encrypted store with it and keeps it. Throws
    // StorageError: with kStoreKeyFailedMessage when the key is shorter than
    // 16 characters; with the secret store's reason when it fails; when the
    // store is open already (the first stays in use) or will not open with
    // this key (its contents are kept).
    QCoro::Task<void> initializeEncrypted(SecretStore& secrets);
    // Throws StorageError until initializeEncrypted has succeeded.
    KvStore& encryptedStore();
    bool hasEncryptedStore() const { return _encrypted != nullptr; }

private:
    QString _folder;
    std::unique_ptr<KvStore> _default;
    std::unique_ptr<KvStore> _encrypted;
};

// The process-wide stores in "mmkv" of the documents directory.
KvStores& kvStores();

} // namespace nuvora
