#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

namespace nuvora::test {

// A Secret Service of the test's own: a private D-Bus session bus (no service
// can be started on demand on it) and, optionally, a keyring daemon on that
// bus whose login keyring is made or unlocked with a password given on its
// standard input (and, for `locked`, then locked again). The daemon keeps its keyrings under `folder`. Both
// are killed when this goes. The test process itself never talks to the keyring through a library that keeps
// one bus for the whole process; the programs under test run as children with `environment()`.
class PrivateSecretService final {
public:
    enum class Keyring { none, unlocked, locked };

    explicit PrivateSecretService(QString folder, Keyring keyring = Keyring::unlocked);
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    // Why it could not start; empty when it runs.
    QString failure() const { return _failure; }
    QString busAddress() const { return _address; }

    // The system environment pointed at this bus (and nothing a desktop
    // session would add that changes which keyring library is used).
    QProcessEnvironment environment() const;

    // Starts the keyring daemon again, unlocked or not (the bus stays); none
    // removes it. Answers whether it runs as asked.
    bool restartKeyring(Keyring keyring);
    // Locks the default collection through the Secret Service's Lock method.
    bool lockDefaultCollection();
    // The keyring daemon's process id (0 when none runs), to stop and resume it.
    qint64 keyringPid() const { return _keyring ? _keyring->processId() : 0; }

private:
    bool startKeyring(Keyring keyring);
    void stopKeyring();
    bool waitForSecretsName(bool present);

    QString _folder;
    QString _address;
    qint64 _busPid = 0;
    std::unique_ptr<QProcess> _keyring;
    QString _failure;
};

} // namespace nuvora::test
