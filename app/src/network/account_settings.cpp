/*
 * Turns the build's constants into the settings the account client runs with, and fills the
 * runtime folder into the certificate path.
 */
#include "network/account_settings.h"

#include "nuvora/account_build_settings.h"

namespace nuvora {

AccountSettings buildAccountSettings() {
    AccountSettings settings;
    // Empty pieces are skipped and the rest trimmed, so "a; b;" gives a and b, in that order.
    for (const QString& url : QString::fromUtf8(account_build::kBaseUrls).split(u';', Qt::SkipEmptyParts))
        settings.baseUrls.append(QUrl(url.trimmed()));
    settings.signingSalt = QString::fromUtf8(account_build::kSigningSalt);
    settings.responseKey = QByteArray(account_build::kResponseKey);
    settings.fallbackDeviceId = QString::fromUtf8(account_build::kFallbackDeviceId);
    settings.termsHost = QString::fromUtf8(account_build::kTermsHost);
    settings.extraCaFile = QString::fromUtf8(account_build::kExtraCaFile);
    // The local account service's certificate lies in the user's runtime folder.
    const QString runtimeDir = QStringLiteral("$XDG_RUNTIME_DIR");
    if (settings.extraCaFile.contains(runtimeDir)) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        // Without the variable the whole path is dropped, since the placeholder itself names no
        // file.
        settings.extraCaFile =
            runtime.isEmpty() ? QString() : settings.extraCaFile.replace(runtimeDir, runtime);
    }
    return settings;
}

} // namespace nuvora
