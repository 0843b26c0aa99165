#pragma once

#include "l10n/locale_value.h"

#include <QLocale>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace nuvora {

// The accessor of every visible text. It holds no state: every accessor reads
// the process-wide catalogue, so all instances give the texts of the last load.
// Each accessor answers its key's text in the current locale, or the English
// text with the same arguments where the locale's table lacks the key.
class AppLocalizations final {
public:
    // Makes `locale` the current locale: its table (if one of the seven matches
    // its name) is registered and selected, and the default locale name changes
    // even when no table matches (then every text is English). Synchronous.
    static AppLocalizations load(const LocaleValue& locale);

    // Whether a load has happened in this process.
    static bool isLoaded();

    // The locale of the last load; none before the first.
    static std::optional<LocaleValue> currentLocale();

    // The text of a key computed at run time, with the key itself as the
    // fallback; the tray labels its mode entries by the mode names "rule",
    // "global" and "direct" this way.
    QString lookupByKey(const QString& key) const;

#include "l10n/app_localizations_accessors.inc"
};

// The current accessor, for code without a screen of its own (tray, dialogs,
// toasts, time texts). Read before the first load, it answers English.
const AppLocalizations& appLocalizations();

// What the application object asks to load the messages for a locale.
class AppLocalizationDelegate final {
public:
    static const AppLocalizationDelegate& instance();

    // True for every locale whose language is that of a supported locale (en, ja,
    // ru, zh), whatever its script or country; deprecated codes compare by their
    // current forms.
    bool isSupported(const LocaleValue& locale) const;
    bool isSupported(const QLocale& locale) const { return isSupported(LocaleValue::fromQLocale(locale)); }

    // AppLocalizations::load for the locale.
    AppLocalizations load(const LocaleValue& locale) const { return AppLocalizations::load(locale); }

    // Always false: a rebuilt application object does not reload the same locale.
    bool shouldReload(const AppLocalizationDelegate& old) const {
        Q_UNUSED(old);
        return false;
    }
};

} // namespace nuvora
