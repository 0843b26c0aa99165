#include "temp_env.h"

#include <QDir>
#include <QStandardPaths>
#include <QtGlobal>

namespace nuvora::test {

namespace {
TempEnv* currentEnv = nullptr;
}

TempEnv::TempEnv() {
    const QString base = _dir.path();
    const auto set = [&](const char* name, const QString& sub) {
        QDir().mkpath(base + sub);
        qputenv(name, QFile::encodeName(base + sub));
    };
    set("HOME", "/home");
    set("XDG_DATA_HOME", "/home/.local/share");
    set("XDG_CONFIG_HOME", "/home/.config");
    set("XDG_CACHE_HOME", "/home/.cache");
    set("XDG_STATE_HOME", "/home/.local/state");
    set("XDG_RUNTIME_DIR", "/runtime");
    QFile::setPermissions(base + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A session bus that is not there, so nothing under test reaches the
    // session's keyring (or starts a bus); a test that wants one makes its own.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QFile::encodeName("unix:path=" + base + "/runtime/bus"));
    currentEnv = this;
}

TempEnv::~TempEnv() {
    if (currentEnv == this)
        currentEnv = nullptr;
}

QString TempEnv::home() const {
    return root() + "/home";
}

QString TempEnv::appData() const {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

TempEnv* TempEnv::current() {
    return currentEnv;
}

} // namespace nuvora::test
