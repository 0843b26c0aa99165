/*
 * Runs a private session bus and a real keyring daemon on it, so that programs under test can use
 * a Secret Service apart from the user's own. The constructor starts the bus, takes its address
 * and pid from its output and then starts the keyring, which counts as ready once the bus reports
 * an owner for the secrets name. The bus must come first, because environment() passes its address
 * to the keyring and to the dbus-send calls. A failed start is kept as text in failure() and not
 * thrown.
 */
#include "support/secret_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/types.h>

namespace nuvora::test {

namespace {

// No <servicedir>: nothing is started on demand, so no daemon outlives the test.
const char* const kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Runs a short program to its end (10 s at most); its standard output, or none.
std::optional<QString> runShort(const QString& program, const QStringList& arguments,
                                const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // Blocks without an event loop. A program that cannot be started ends up here too, so it gives
    // none just as a timeout does.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

PrivateSecretService::PrivateSecretService(QString folder, Keyring keyring)
    : _folder(std::move(folder)) {
    QDir().mkpath(_folder + QStringLiteral("/home"));
    QDir().mkpath(_folder + QStringLiteral("/runtime"));
    // The XDG rules ask for a runtime folder that its owner alone can enter.
    QFile::setPermissions(_folder + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile config(_folder + QStringLiteral("/bus.conf"));
    if (!config.open(QIODevice::WriteOnly) || config.write(kBusConfig) < 0) {
        _failure = QStringLiteral("cannot write the bus configuration");
        return;
    }
    // Closing flushes the text to disk before the daemon reads it.
    config.close();
    // The daemon forks; its first lines are the address and the pid.
    const auto started =
        runShort(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--fork"),
                  QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1"),
                  QStringLiteral("--address=unix:path=") + _folder + QStringLiteral("/bus")},
                 QProcessEnvironment::systemEnvironment());
    // A failed start becomes an empty text and so no lines, which the size check catches. Output
    // of "unix:path=/x/bus" and "4711" gives the address and the pid.
    const QStringList lines = started.value_or(QString()).split(u'\n', Qt::SkipEmptyParts);
    if (lines.size() < 2) {
        _failure = QStringLiteral("dbus-daemon did not start");
        return;
    }
    _address = lines.at(0).trimmed();
    // The forked daemon is no longer the process that was started here, so this number is the one
    // handle left for ending it.
    _busPid = lines.at(1).trimmed().toLongLong();
    if (keyring != Keyring::none && !startKeyring(keyring))
        _failure = QStringLiteral("gnome-keyring-daemon did not start on the private bus");
}

PrivateSecretService::~PrivateSecretService() {
    // The keyring goes first: stopKeyring asks the bus whether the name is gone, and with the bus
    // dead that wait would run to its time limit.
    stopKeyring();
    // The pid stays 0 when the bus did not start, and signalling 0 would hit the test's own
    // process group.
    if (_busPid > 0)
        ::kill(pid_t(_busPid), SIGTERM);
}

QProcessEnvironment PrivateSecretService::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
    // The keyring library is chosen by the desktop's name; none means the
    // Secret Service. No display: nothing may start a bus of its own.
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

bool PrivateSecretService::startKeyring(Keyring keyring) {
    _keyring = std::make_unique<QProcess>();
    QProcessEnvironment environment = this->environment();
    // Its keyrings and control socket stay in the fixture's folder.
    environment.insert(QStringLiteral("HOME"), _folder + QStringLiteral("/home"));
    // Set besides HOME, because an inherited value would take precedence over the home folder.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), _folder + QStringLiteral("/home/.local/share"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), _folder + QStringLiteral("/runtime"));
    _keyring->setProcessEnvironment(environment);
    _keyring->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Unlocked (made on the first run) with the password; "locked" is locked
    // afterwards, as a session's keyring is after a screen lock.
    _keyring->start(
        QStringLiteral("gnome-keyring-daemon"),
        {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"), QStringLiteral("--unlock")});
    if (!_keyring->waitForStarted(5000))
        return false;
    // Written now: there is no event loop here to write it later.
    _keyring->write("test keyring password");
    _keyring->waitForBytesWritten(5000);
    // The end of the input marks the end of the password.
    _keyring->closeWriteChannel();
    // A started process is not yet a usable service; it is one when it owns its name on the bus.
    if (!waitForSecretsName(true))
        return false;
    return keyring != Keyring::locked || lockDefaultCollection();
}

void PrivateSecretService::stopKeyring() {
    if (!_keyring)
        return;
    // This kill cannot be held off, so it also ends a daemon that a test has paused.
    _keyring->kill();
    _keyring->waitForFinished(5000);
    _keyring.reset();
    // Waits for the bus to drop the name; otherwise a restart could take the old owner for the new
    // daemon and go on too early.
    waitForSecretsName(false);
}

bool PrivateSecretService::restartKeyring(Keyring keyring) {
    // The folder is left as it is, so the new daemon finds the keyrings of the one before.
    stopKeyring();
    return keyring == Keyring::none || startKeyring(keyring);
}

// Polls the bus until the secrets name has an owner, or has none. The limit is checked between
// queries, so one that hangs can stretch the wait past 10 s by its own time limit.
bool PrivateSecretService::waitForSecretsName(bool present) {
    QElapsedTimer watchdog;
    watchdog.start();
    while (watchdog.elapsed() < 10000) {
        const auto answer =
            runShort(QStringLiteral("dbus-send"),
                     {QStringLiteral("--bus=") + _address, QStringLiteral("--print-reply"),
                      QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                      QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                      QStringLiteral("string:org.freedesktop.secrets")},
                     environment());
        // A failed query counts as no answer and not as "false", so a broken bus never passes for
        // a keyring that has gone.
        if (answer && answer->contains(present ? QStringLiteral("true") : QStringLiteral("false")))
            return true;
        QThread::msleep(50);
    }
    return false;
}

bool PrivateSecretService::lockDefaultCollection() {
    const QStringList call{QStringLiteral("--bus=") + _address, QStringLiteral("--print-reply"),
                           QStringLiteral("--dest=org.freedesktop.secrets"),
                           QStringLiteral("/org/freedesktop/secrets")};
    // The default collection is reached by its alias, as its real path is not fixed. A reply with
    // object path "/org/freedesktop/secrets/collection/login" yields that path for the Lock call.
    const auto alias = runShort(QStringLiteral("dbus-send"),
                                call + QStringList{QStringLiteral("org.freedesktop.Secret.Service.ReadAlias"),
                                                   QStringLiteral("string:default")},
                                environment());
    const QRegularExpressionMatch path =
        QRegularExpression(QStringLiteral("object path \"([^\"]+)\"")).match(alias.value_or(QString()));
    // The Secret Service answers "/" when the alias points to no collection.
    if (!path.hasMatch() || path.captured(1) == QStringLiteral("/"))
        return false;
    const auto locked = runShort(QStringLiteral("dbus-send"),
                                 call + QStringList{QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                                                    QStringLiteral("array:objpath:") + path.captured(1)},
                                 environment());
    // The reply lists the objects locked at once. If the service wanted a prompt first, the path
    // would not be among them and this gives false.
    return locked && locked->contains(path.captured(1));
}

} // namespace nuvora::test
