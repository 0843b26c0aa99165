#pragma once

#include "async/future.h"
#include "storage/keychain_secret_store.h"
#include "storage/secret_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace nuvora {

// The secure credential store of this installation: the keyring where a
// Secret Service answers at the first start, else a private file store. The
// choice is made once, at the first operation of the first start, written
// down beside the key-value stores and kept from then on: the store key lives
// in only one of the two, and a switch would make a new key. Without the
// record, values already in "encrypted_kv" forbid a fresh choice (except where
// the file store visibly holds the key). The log says once which store is used.
class ChosenSecretStore final : public SecretStore {
public:
    enum class Kind { keyring, file };

    struct Settings {
        QString recordPath;         // holds "keyring" or "file"
        QString encryptedStorePath; // the file of "encrypted_kv"
        QString fileFolder;         // the file store's folder (mode 0700)
        QString keyringService;
        KeychainSecretStore::Limits keyringLimits;
        std::chrono::milliseconds probeLimit = std::chrono::seconds(5);
    };

    explicit ChosenSecretStore(Settings settings);
    ~ChosenSecretStore() override;

    // The kind in use, deciding it now when not yet decided; none when no
    // choice can be made or read (every operation then fails with the reason).
    QCoro::Task<std::optional<Kind>> kind();

    QCoro::Task<Result<std::optional<QString>>> read(QString entry) override;
    QCoro::Task<Result<bool>> write(QString entry, QString value) override;
    QCoro::Task<Result<bool>> replace(QString entry, QString value) override;
    QCoro::Task<Result<bool>> remove(QString entry) override;

    static QString kindName(Kind kind);

private:
    QCoro::Task<SecretStore*> chosen();
    QCoro::Task<void> decide();

    Settings _settings;
    std::unique_ptr<SecretStore> _store;
    std::optional<Kind> _kind;
    std::optional<Completer<bool>> _deciding;
};

// The process's secure credential store: the record "secret_store" in the
// key-value stores' folder, the file store in "secrets" of the application's
// data folder, the keyring under keyringServiceName().
SecretStore& secretStore();

} // namespace nuvora
