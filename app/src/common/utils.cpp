/*
 * Makes identifiers and numbered labels, reads a file name out of a header value and picks the
 * local address to show. File-local functions do the parsing and the digit arithmetic, and the
 * public methods combine them. The address choice is split in two: one method collects the
 * system's interfaces, the other filters and ranks a given list without asking the system. The
 * methods keep no state of their own between calls that affects a result, so they can be called in
 * any order.
 */
#include "common/utils.h"

#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <array>
#include <chrono>

namespace nuvora {

namespace {

// Decimal text plus one, for any number of digits.
QString incremented(QString digits) {
    // Leading zeros go first: "007" becomes "7", and all zeros become a single "0".
    const qsizetype firstNonZero = digits.indexOf(QRegularExpression(QStringLiteral("[^0]")));
    digits = firstNonZero < 0 ? QStringLiteral("0") : digits.mid(firstNonZero);
    // Adds one as on paper, from the last digit: a 9 turns to 0 and carries left, any other digit
    // takes the carry and ends the work. Working on text avoids integer overflow for long numbers.
    for (qsizetype i = digits.size() - 1; i >= 0; --i) {
        if (digits[i] != u'9') {
            digits[i] = QChar(digits[i].unicode() + 1);
            return digits;
        }
        digits[i] = u'0';
    }
    // Reached only when every digit was 9: "99" has become "00" and now gives "100".
    return QStringLiteral("1") + digits;
}

// The parameters of a header value "value; name=token; name="quoted"", with
// lower-cased names; a parameter without "=" has no value.
QList<std::pair<QString, std::optional<QString>>> headerParameters(const QString& header) {
    QList<std::pair<QString, std::optional<QString>>> out;
    // What stands before the first ";" is the main value, such as "attachment", and is skipped.
    qsizetype i = header.indexOf(u';');
    if (i < 0)
        return out;
    ++i;
    const qsizetype n = header.size();
    while (i < n) {
        // The name ends at "=" or ";", so a parameter without "=" is kept with no value, while
        // "name=" gets an empty one.
        qsizetype nameEnd = i;
        while (nameEnd < n && header[nameEnd] != u'=' && header[nameEnd] != u';')
            ++nameEnd;
        const QString name = header.mid(i, nameEnd - i).trimmed().toLower();
        i = nameEnd;
        std::optional<QString> value;
        if (i < n && header[i] == u'=') {
            ++i;
            while (i < n && (header[i] == u' ' || header[i] == u'\t'))
                ++i;
            // Inside quotes a ";" is part of the value, so "a;b.txt" stays whole. A backslash is
            // dropped and the character after it is taken as it is, which lets a quote appear in
            // the value.
            if (i < n && header[i] == u'"') {
                QString quoted;
                ++i;
                while (i < n && header[i] != u'"') {
                    if (header[i] == u'\\' && i + 1 < n)
                        ++i;
                    quoted += header[i++];
                }
                // If the closing quote is missing, this moves past the end. The later loops all
                // test i < n, so the text read so far becomes the value and the parsing stops.
                ++i; // closing quote
                value = quoted;
                // Anything between the closing quote and the next ";" is ignored.
                while (i < n && header[i] != u';')
                    ++i;
            } else {
                const qsizetype end = header.indexOf(u';', i);
                const qsizetype stop = end < 0 ? n : end;
                value = header.mid(i, stop - i).trimmed();
                i = stop;
            }
        }
        if (!name.isEmpty())
            out.append({name, value});
        ++i; // the ';'
    }
    return out;
}

// The first parameter of that name decides, even over later duplicates. Names are compared
// exactly, so pass them in lower case. A parameter without a value looks the same as a missing
// one.
std::optional<QString> parameter(const QList<std::pair<QString, std::optional<QString>>>& parameters,
                                 const QString& name) {
    for (const auto& [key, value] : parameters) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

// Percent-decodes UTF-8; nothing for bytes that are not UTF-8.
std::optional<QString> percentDecoded(const QString& text) {
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    // Stateless makes a sequence cut off at the end an error instead of being held back for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

bool isUsable(const QHostAddress& address) {
    return !address.isNull() && !address.isLoopback() && !address.isLinkLocal();
}

bool isIPv4(const QHostAddress& address) {
    return address.protocol() == QAbstractSocket::IPv4Protocol;
}

} // namespace

QString Utils::id() const {
    // The clock alone can give the same number twice, for calls within one microsecond or after it
    // is set back; the random letters keep such ids apart.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    QString out = QString::number(micros);
    auto* random = QRandomGenerator::global();
    for (int i = 0; i < 8; ++i)
        out += QChar(u'a' + random->bounded(26));
    return out;
}

QString Utils::uuidV4() const {
    std::array<quint8, 16> bytes{};
    auto* random = QRandomGenerator::global();
    for (auto& byte : bytes)
        byte = static_cast<quint8>(random->bounded(256));
    // The fixed bits of a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits
    // of byte 8 become 10. For example, 0xFF turns into 0x4F and 0xBF.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    const QString hex = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' +
           hex.mid(20, 12);
}

QString Utils::getOverwriteLabel(const QString& label) const {
    // The first group is greedy, so only the last number counts: "A(1)(2)" gives "A(1)(3)". The
    // dot option lets a label with line breaks match too.
    static const QRegularExpression numbered(QStringLiteral("^(.*)\\(([0-9]+)\\)$"),
                                             QRegularExpression::DotMatchesEverythingOption);
    const auto match = numbered.match(label);
    if (!match.hasMatch())
        return label + QStringLiteral("(1)");
    return match.captured(1) + u'(' + incremented(match.captured(2)) + u')';
}

std::optional<QString> Utils::getFileNameForDisposition(const std::optional<QString>& header) const {
    if (!header)
        return std::nullopt;
    const auto parameters = headerParameters(*header);
    // For "UTF-8''a%20b.txt" the part after the two quotes is decoded to "a b.txt". Without those
    // quotes, or when the bytes are not UTF-8, the plain "filename" is used instead.
    if (const auto extended = parameter(parameters, QStringLiteral("filename*"))) {
        const QStringList parts = extended->split(QStringLiteral("''"));
        if (parts.size() >= 2) {
            if (auto decoded = percentDecoded(parts[1]))
                return decoded;
        }
    }
    return parameter(parameters, QStringLiteral("filename"));
}

std::optional<LocaleValue> Utils::getLocaleForString(const std::optional<QString>& text) const {
    // The qualifier is needed: the bare name would find this member function and recurse.
    return nuvora::getLocaleForString(text);
}

bool Utils::isWifi(const NetworkInterfaceInfo& interface) {
    const QString name = interface.name.toLower();
    // Linux names wireless interfaces "wl..." (wlp2s0, wlo1).
    return name.contains(QStringLiteral("wlan")) || name.contains(QStringLiteral("wi-fi")) ||
           name == QStringLiteral("en0") || name == QStringLiteral("eth0") ||
           name.startsWith(QStringLiteral("wl"));
}

// The list is taken by value, so filtering and sorting leave the caller's copy alone.
QString Utils::pickLocalIpAddress(QList<NetworkInterfaceInfo> interfaces) {
    for (auto& interface : interfaces)
        interface.addresses.removeIf([](const QHostAddress& address) { return !isUsable(address); });
    const auto hasIPv4 = [](const NetworkInterfaceInfo& interface) {
        return std::any_of(interface.addresses.begin(), interface.addresses.end(), isIPv4);
    };
    // Wireless comes before IPv4: a "wlan0" with only an IPv6 address still ranks ahead of an
    // "Ethernet" with an IPv4 one. Ties keep the order in which the interfaces were given.
    std::stable_sort(interfaces.begin(), interfaces.end(), [&](const auto& a, const auto& b) {
        if (isWifi(a) != isWifi(b))
            return isWifi(a);
        return hasIPv4(a) && !hasIPv4(b);
    });
    for (auto& interface : interfaces) {
        // The filter above may have emptied even the top-ranked interface, so the first one with
        // an address left is used.
        if (interface.addresses.isEmpty())
            continue;
        // Moves IPv4 addresses to the front in their given order; without one, the first remaining
        // address is shown.
        std::stable_partition(interface.addresses.begin(), interface.addresses.end(), isIPv4);
        return interface.addresses.first().toString();
    }
    return QStringLiteral(""); // known, but nothing to show
}

std::optional<QString> Utils::getLocalIpAddress(bool canFetchIp) const {
    if (!canFetchIp)
        return std::nullopt;
    QList<NetworkInterfaceInfo> interfaces;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        // On Windows this is the connection's display name, such as "Wi-Fi", which isWifi() looks
        // for.
        NetworkInterfaceInfo info{interface.humanReadableName(), {}};
        for (const QNetworkAddressEntry& entry : interface.addressEntries())
            info.addresses.append(entry.ip());
        interfaces.append(std::move(info));
    }
    return pickLocalIpAddress(std::move(interfaces));
}

Utils& utils() {
    static Utils instance;
    return instance;
}

} // namespace nuvora
