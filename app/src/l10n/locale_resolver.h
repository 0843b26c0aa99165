#pragma once

#include "l10n/app_localizations.h"
#include "l10n/locale_value.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace nuvora {

// Chooses the locale the client runs in from the platform's preferred locales.
class LocaleResolver final {
public:
    // en, ja, ru, zh_CN, zh_HK, zh_Hant (script, no country), zh_TW, in this order.
    static const QList<LocaleValue>& supportedLocales();

    // The platform's preferred locales, most preferred first. Linux and other
    // Unix systems: the colon list LANGUAGE, then LC_ALL, LC_MESSAGES and LANG,
    // without encoding and modifier, skipping "C", "POSIX" and repeats.
    // Windows and macOS: the system's UI languages.
    static QList<LocaleValue> platformPreferredLocales();
    static QList<LocaleValue> preferredLocalesFromEnvironment(const QProcessEnvironment& environment);

    // The platform's current locale: its most preferred one, English without any.
    static LocaleValue platformLocale();

    // The supported locale for a preferred list. For each preferred locale in
    // turn: an exact match; else the same language and script; else the same
    // language and country; else the same language (when the next preferred
    // locale has that language too, it is asked for a closer match first).
    // Without any match: the first supported locale, English.
    static LocaleValue resolve(const QList<LocaleValue>& preferred,
                               const QList<LocaleValue>& supported = supportedLocales());
};

// The first load at start-up, before the application object is shown: the
// stored locale setting (see getLocaleForString) or, when it gives none, the
// platform's locale.
AppLocalizations loadStoredLocale(const std::optional<QString>& storedLocale,
                                  const LocaleValue& platform = LocaleResolver::platformLocale());

// The application object's load, at start-up and whenever the system locale
// changes: the preferred list resolved to a supported locale and loaded through
// the delegate. It replaces the stored locale's load for the rest of the run.
AppLocalizations
loadPreferredLocale(const QList<LocaleValue>& preferred = LocaleResolver::platformPreferredLocales());

} // namespace nuvora
