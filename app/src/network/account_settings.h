#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace nuvora {

// What the account client needs to know of the service it talks to: build
// settings in a release, the local account service's values in tests.
struct AccountSettings {
    QList<QUrl> baseUrls;     // tried in this order
    QString signingSalt;      // shared with the service
    QByteArray responseKey;   // AES-128 key of encrypted answers (16 bytes)
    QString fallbackDeviceId; // sent until device values are allowed
    QString termsHost;        // web host of the terms and privacy pages
    QString extraCaFile;      // a PEM certificate trusted besides the system's; empty: none
};

// This build's settings; "$XDG_RUNTIME_DIR" in the extra-CA setting is the
// user's runtime folder (none without one).
AccountSettings buildAccountSettings();

} // namespace nuvora
