#pragma once

#include "storage/secret_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace nuvora {

// How long the keyring may take.
struct KeychainLimits {
    // For each keyring call; a keyring that answers no sooner fails the call.
    std::chrono::milliseconds answer = std::chrono::seconds(10);
    // For the person to answer the keyring's unlock prompt.
    std::chrono::milliseconds unlock = std::chrono::seconds(60);
};

// The platform's secure credential store through QtKeychain: the Secret
// Service on Linux, the Credential Manager on Windows. Never QtKeychain's
// plain-text fallback. Where the Secret Service keeps a default collection
// locked, every operation first asks for it to be unlocked (the keyring's own
// prompt) and fails when it stays locked: a locked keyring reads as locked,
// never as "absent", so it never leads to a new store key.
class KeychainSecretStore final : public SecretStore {
public:
    using Limits = KeychainLimits;

    explicit KeychainSecretStore(QString service, Limits limits = {})
        : _service(std::move(service))
        , _limits(limits) {}

    QString service() const { return _service; }

    QCoro::Task<Result<std::optional<QString>>> read(QString entry) override;
    QCoro::Task<Result<bool>> write(QString entry, QString value) override;
    QCoro::Task<Result<bool>> replace(QString entry, QString value) override;
    QCoro::Task<Result<bool>> remove(QString entry) override;

    // Whether a Secret Service answers on the session bus within `limit`
    // (started on demand where the bus can start one). Always true on Windows.
    static QCoro::Task<bool>
    isSecretServiceReachable(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    // None when the store may be used now, else why not.
    QCoro::Task<std::optional<QString>> ensureUnlocked() const;
    QCoro::Task<Result<std::optional<QString>>> readUnlocked(const QString& entry) const;
    QCoro::Task<Result<bool>> store(QString entry, QString value) const;

    QString _service;
    Limits _limits;
};

// The keyring's service name for this application, from its identity.
QString keyringServiceName();

} // namespace nuvora
