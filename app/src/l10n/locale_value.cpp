/*
 * Builds locale values from platform tags, QLocale objects and stored text, and joins them back
 * into lookup names. fromTag passes its codes through the deprecated-code replacements, while
 * getLocaleForString takes its parts as they stand, so it can yield a country that is present but
 * empty. fullName treats that like an absent country, but loadName does not.
 */
#include "l10n/locale_value.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace nuvora {

namespace {

bool isAsciiLetters(const QString& s) {
    // all_of is true for an empty range, so an empty string has to be ruled out first.
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    });
}

bool isAsciiDigits(const QString& s) {
    return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

QString LocaleValue::fullName() const {
    QString name = language;
    if (script && !script->isEmpty())
        name += u'_' + *script;
    if (country && !country->isEmpty())
        name += u'_' + *country;
    return name;
}

QString LocaleValue::loadName() const {
    // With language "zh", script "Hant" and country "" this gives "zh", where fullName gives
    // "zh_Hant".
    if (country && country->isEmpty())
        return language;
    return fullName();
}

QString currentLanguageCode(const QString& code) {
    // Only well-formed lower-case codes: QLocale would also fold "EN" to "en",
    // which is more than replacing a deprecated code.
    if (code.size() < 2 || code.size() > 3 || !isAsciiLetters(code) || code != code.toLower())
        return code;
    const QLocale::Language language = QLocale::codeToLanguage(code);
    if (language == QLocale::AnyLanguage)
        return code;
    return QLocale::languageToCode(language);
}

QString currentCountryCode(const QString& code) {
    // The deprecated ISO 3166 codes that were reassigned; QLocale does not map these.
    static const std::pair<const char16_t*, const char16_t*> replaced[] = {
        {u"BU", u"MM"}, {u"DD", u"DE"}, {u"FX", u"FR"}, {u"TP", u"TL"}, {u"YD", u"YE"}, {u"ZR", u"CD"},
    };
    for (const auto& [from, to] : replaced) {
        if (code == QStringView(from))
            return QString::fromUtf16(to);
    }
    return code;
}

LocaleValue LocaleValue::fromTag(const QString& tag) {
    QString text = tag.trimmed();
    // A missing mark counts as the end of the text, so the earlier mark wins and a plain tag is
    // not cut. In "en_US.UTF-8@euro" the marks are at 5 and 11, which leaves "en_US".
    const qsizetype cut = std::min(text.indexOf(u'.') < 0 ? text.size() : text.indexOf(u'.'),
                                   text.indexOf(u'@') < 0 ? text.size() : text.indexOf(u'@'));
    text.truncate(cut);
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[_-]")));
    LocaleValue value;
    value.language = currentLanguageCode(parts.value(0).toLower());
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& part = parts[i];
        // A script counts only before the country, and the first one wins; a later four-letter
        // part is ignored.
        if (!value.script && !value.country && part.size() == 4 && isAsciiLetters(part)) {
            value.script = part.left(1).toUpper() + part.mid(1).toLower();
        } else if (!value.country && ((part.size() == 2 && isAsciiLetters(part)) ||
                                      (part.size() == 3 && isAsciiDigits(part)))) {
            // Upper-casing comes first because the replacement list is matched case-sensitively:
            // "zr" becomes "ZR", then "CD".
            value.country = currentCountryCode(part.toUpper());
        }
        // Variants and extensions say nothing about which table to use.
    }
    return value;
}

LocaleValue LocaleValue::fromQLocale(const QLocale& locale) {
    LocaleValue value;
    value.language = QLocale::languageToCode(locale.language());
    const QStringList parts = locale.bcp47Name().split(u'-');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (parts[i].size() == 4 && isAsciiLetters(parts[i]))
            value.script = parts[i];
    }
    // Without a territory the country stays absent; storing an empty code would make loadName drop
    // the script.
    if (locale.territory() != QLocale::AnyTerritory)
        value.country = QLocale::territoryToCode(locale.territory());
    return value;
}

std::optional<LocaleValue> getLocaleForString(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    // Empty parts are kept: "zh_" gives language "zh" with an empty country, and "" gives one
    // empty language.
    const QStringList parts = text->split(u'_');
    switch (parts.size()) {
    case 1:
        return LocaleValue{parts[0], std::nullopt, std::nullopt};
    case 2:
        return LocaleValue{parts[0], std::nullopt, parts[1]};
    case 3:
        return LocaleValue{parts[0], parts[1], parts[2]};
    default:
        return std::nullopt;
    }
}

} // namespace nuvora
