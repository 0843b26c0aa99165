#pragma once

#include "l10n/locale_value.h"

#include <QHostAddress>
#include <QList>
#include <QLocale>
#include <QString>

#include <optional>

namespace nuvora {

// One network interface as the local-address choice sees it.
struct NetworkInterfaceInfo {
    QString name; // the name a person sees ("WLAN", "Ethernet", "eth0")
    QList<QHostAddress> addresses;
};

// Small shared operations: identifiers, labels, header and locale parsing.
class Utils final {
public:
    // Microseconds since the epoch in decimal, followed by 8 random letters a-z.
    QString id() const;
    // A random (version 4) UUID in lower-case 8-4-4-4-12 form.
    QString uuidV4() const;
    // "Home" gives "Home(1)", "Home(9)" gives "Home(10)".
    QString getOverwriteLabel(const QString& label) const;
    // The file name a Content-Disposition header value names, "filename*"
    // (percent-decoded) before "filename".
    std::optional<QString> getFileNameForDisposition(const std::optional<QString>& header) const;
    // "zh" / "zh_TW" / "zh_Hant_TW"; any other number of "_" parts gives nothing.
    std::optional<LocaleValue> getLocaleForString(const std::optional<QString>& text) const;
    QString getTrayIconPath() const { return QStringLiteral("assets/images/icon.ico"); }
    // The machine's local address to show: nothing when fetching it is not
    // allowed, "" when no interface has a usable address. Loopback and
    // link-local addresses are not considered.
    std::optional<QString> getLocalIpAddress(bool canFetchIp) const;
    // The choice itself over a given interface list.
    static QString pickLocalIpAddress(QList<NetworkInterfaceInfo> interfaces);
    static bool isWifi(const NetworkInterfaceInfo& interface);
};

Utils& utils();

} // namespace nuvora
