/*
 * Switches start at login on and off through the platform's writeEntry and removeEntry, whose
 * empty string means success, and turns their error texts into a logged warning and a false
 * result.
 */
#include "common/auto_launch.h"

#include "log/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace nuvora {

bool AutoLaunch::enable() const {
    const std::string failure = writeEntry();
    if (!failure.empty())
        logger().warning(QStringLiteral("cannot switch start at login on"), QString::fromStdString(failure));
    return failure.empty();
}

bool AutoLaunch::disable() const {
    const std::string failure = removeEntry();
    if (!failure.empty())
        logger().warning(QStringLiteral("cannot switch start at login off"), QString::fromStdString(failure));
    return failure.empty();
}

void AutoLaunch::updateStatus(bool wanted) const {
    // An entry the user switched off also reads as disabled, so wanting true here writes it again
    // and switches it back on.
    if (isEnable() == wanted)
        return;
    if (wanted)
        enable();
    else
        disable();
}

const AutoLaunch& autoLaunch() {
    static const AutoLaunch instance({
        QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdString(),
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(),
    });
    return instance;
}

} // namespace nuvora
