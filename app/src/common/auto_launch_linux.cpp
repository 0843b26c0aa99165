/*
 * Keeps start at login as a desktop entry in the autostart folder under the XDG config home.
 * writeEntry and isEnable both take the command from execValue, so what one stores is what the
 * other looks for. Each operation first checks that the config home is known.
 */
#include "common/auto_launch.h"
#include "common/desktop_entry.h"

#include <QFile>

namespace nuvora {

namespace {

QString entryPath(const AutoLaunch::Options& options) {
    return QString::fromStdString(options.configHome) + QStringLiteral("/autostart/") +
           QString::fromUtf8(AutoLaunch::autostartFileName.data(),
                             qsizetype(AutoLaunch::autostartFileName.size()));
}

QString execValue(const AutoLaunch::Options& options) {
    return desktop_entry::execArgument(QString::fromStdString(options.executable));
}

} // namespace

bool AutoLaunch::isEnable() const {
    // With an empty config home the path would become "/autostart/nuvora.desktop", at the root of
    // the file system.
    if (_options.configHome.empty())
        return false;
    QFile file(entryPath(_options));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromUtf8(file.readAll());
    const QString group = QStringLiteral("Desktop Entry");
    const auto get = [&](const char* key) { return desktop_entry::value(text, group, QLatin1String(key)); };
    // A user who switched the entry off in the desktop's start-up settings.
    if (get("Hidden") == QStringLiteral("true") ||
        get("X-GNOME-Autostart-enabled") == QStringLiteral("false"))
        return false;
    // An entry left by a copy of the program at another path has a different Exec value and counts
    // as off, so updateStatus(true) rewrites it for this executable.
    return get("Exec") == execValue(_options);
}

std::string AutoLaunch::writeEntry() const {
    if (_options.configHome.empty())
        return "the XDG config folder is unknown";
    // The whole text is built anew, so enabling also drops a Hidden=true line that would keep
    // isEnable false.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Nuvora\n"
                                         "Exec=") +
                          execValue(_options) +
                          QStringLiteral("\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n");
    return desktop_entry::writeIfChanged(entryPath(_options), entry).toStdString();
}

std::string AutoLaunch::removeEntry() const {
    if (_options.configHome.empty())
        return "the XDG config folder is unknown";
    QFile file(entryPath(_options));
    // An entry that is already absent is a success, so disabling twice is harmless.
    if (file.exists() && !file.remove())
        return ("cannot remove " + file.fileName() + ": " + file.errorString()).toStdString();
    return {};
}

} // namespace nuvora
