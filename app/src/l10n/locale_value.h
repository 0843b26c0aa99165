#pragma once

#include <QList>
#include <QLocale>
#include <QString>

#include <optional>

namespace nuvora {

// A locale as the message catalogue sees it: a language code with an optional
// script and an optional country. Unlike QLocale it keeps exactly what it was
// given (no likely-subtag filling, no validation), because which table a locale
// selects depends on its literal codes: "zh_Hant" stored as language "zh" and
// country "Hant" must stay that way, and so must an empty country.
struct LocaleValue {
    QString language;
    std::optional<QString> script;
    std::optional<QString> country;

    bool operator==(const LocaleValue&) const = default;

    // The language, then "_" and the script when it is present and not empty,
    // then "_" and the country when it is present and not empty.
    QString fullName() const;

    // The name a load looks the locale up by: the language alone when the
    // country is present but empty, otherwise the full name.
    QString loadName() const;

    // Reads a platform locale tag such as "zh_TW", "zh-Hant-TW" or "en_US.UTF-8@euro":
    // encoding and modifier are dropped, the language is lower-cased, a four-letter
    // part is the script, a two-letter or three-digit part the country, and
    // deprecated language and country codes get their current forms.
    static LocaleValue fromTag(const QString& tag);

    // The codes of a QLocale; the script only when the locale's tag names it
    // (QLocale fills in a likely script that the platform never asked for).
    static LocaleValue fromQLocale(const QLocale& locale);
};

// The current form of a language code ("iw" -> "he", "in" -> "id"); other codes unchanged.
QString currentLanguageCode(const QString& code);

// The current form of a country code ("ZR" -> "CD", "BU" -> "MM"); other codes unchanged.
QString currentCountryCode(const QString& code);

// The stored locale setting as a locale: split at "_"; one part is a language,
// two are language and country, three language, script and country; no text or
// any other number of parts gives none. The parts are taken literally.
std::optional<LocaleValue> getLocaleForString(const std::optional<QString>& text);

} // namespace nuvora
