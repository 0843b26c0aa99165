/*
 * Builds the process-wide handler object from the running program's path and the user's data
 * folders, then registers each listed scheme through it.
 */
#include "common/url_scheme.h"

#include "log/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace nuvora {

const Protocol& protocol() {
    // Built on the first call and then kept, so the QCoreApplication must exist by then:
    // applicationFilePath() needs it.
    static const Protocol instance({
        QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdString(),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString(),
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(),
    });
    return instance;
}

bool registerUrlSchemes() {
    bool registered = true;
    for (const std::string_view scheme : urlSchemes) {
        // An empty text means success. A failure does not end the loop, so the remaining schemes
        // are still tried.
        const std::string failure = protocol().registerScheme(scheme);
        if (failure.empty())
            continue;
        registered = false;
        logger().warning(QStringLiteral("cannot register the URL scheme ") +
                             QString::fromUtf8(scheme.data(), qsizetype(scheme.size())),
                         QString::fromStdString(failure));
    }
    return registered;
}

} // namespace nuvora
