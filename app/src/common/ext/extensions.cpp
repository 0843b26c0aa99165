#include "common/ext/extensions.h"

#include <openssl/evp.h>

#include <QRegularExpression>

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace nuvora {

QString showFull(const QDateTime& dateTime) {
    return dateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool isBeforeNow(const QDateTime& dateTime) {
    return dateTime < QDateTime::currentDateTime();
}

QString fixed(double value) {
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
    // The exact decimal expansion of the magnitude (a double has at most 1074
    // fractional digits); rounding on it sees true ties, which binary
    // rounding in printf resolves to even.
    std::array<char, 1500> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                      std::chars_format::fixed, 1074);
    std::string exact(buffer.data(), result.ptr);
    const auto point = exact.find('.');
    std::string digits = exact.substr(0, point) + exact.substr(point + 1, 2); // value * 100, truncated
    if (exact[point + 3] >= '5') {
        // Half or more of the last kept place: away from zero.
        auto i = digits.size();
        while (i > 0 && digits[i - 1] == '9')
            digits[--i] = '0';
        if (i == 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[i - 1];
    }
    std::string integer = digits.substr(0, digits.size() - 2);
    std::string fraction = digits.substr(digits.size() - 2);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    std::string out = fraction.empty() ? integer : integer + '.' + fraction;
    // No "-0": a value that rounds to zero has no sign.
    if (value < 0 && out != "0")
        out.insert(out.begin(), '-');
    return QString::fromStdString(out);
}

QString toMd5(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), std::size_t(bytes.size()), digest.data(), &length, EVP_md5(),
                   nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest.data()), int(length)).toHex());
}

QStringList splitByMultipleSeparators(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[, ;]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

} // namespace nuvora
