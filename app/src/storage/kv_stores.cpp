/*
 * Opens the default store at first use and the encrypted store once the secret store has supplied
 * its key, and hands out references to them. Both files live in one folder, which initialize()
 * makes for the user alone.
 */
#include "storage/kv_stores.h"

#include "log/file_log_output.h"
#include "storage/secret_store.h"

#include <QDir>
#include <QFile>

namespace nuvora {

void KvStores::initialize() {
    if (!QDir().mkpath(_folder) ||
        !QFile::setPermissions(_folder,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        throw StorageError("cannot make the key-value stores' folder " +
                           QFile::encodeName(_folder).toStdString());
}

KvStore& KvStores::defaultStore() {
    // If opening throws, _default stays empty and the next call tries again.
    if (!_default)
        _default = std::make_unique<KvStore>(_folder, kDefaultName);
    return *_default;
}

QCoro::Task<void> KvStores::initializeEncrypted(SecretStore& secrets) {
    const Result<QString> key = co_await getOrGenerateSecretKey(secrets);
    if (key.isError())
        throw StorageError(key.message.toStdString());
    if (!key.data || key.data->size() < 16)
        throw StorageError(kStoreKeyFailedMessage.toStdString());
    if (_encrypted)
        throw StorageError("encryptedKV has already been initialised");
    _encrypted = std::make_unique<KvStore>(_folder, kEncryptedName, *key.data);
}

KvStore& KvStores::encryptedStore() {
    if (!_encrypted)
        throw StorageError("encryptedKV has not been initialised yet");
    return *_encrypted;
}

KvStores& kvStores() {
    // Never deleted, so that references to the stores stay valid while static objects are
    // destroyed at exit.
    static auto* instance = new KvStores(FileLogOutput::documentsDirectory() + QStringLiteral("/mmkv"));
    return *instance;
}

} // namespace nuvora
