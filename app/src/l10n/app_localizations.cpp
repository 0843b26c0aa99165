/*
 * Connects the text accessors to the process-wide message catalogue. A load selects the table and
 * records the locale there, and later lookups and state queries read it back from the same place.
 * AppLocalizations objects are therefore interchangeable handles, and the delegate merely forwards
 * to the static load.
 */
#include "l10n/app_localizations.h"

#include "l10n/locale_resolver.h"
#include "l10n/message_catalogue.h"

#include <QLoggingCategory>

namespace nuvora {

Q_LOGGING_CATEGORY(lcL10n, "nuvora.l10n")

AppLocalizations AppLocalizations::load(const LocaleValue& locale) {
    MessageCatalogue& catalogue = MessageCatalogue::instance();
    const QString name = canonicalLocaleName(locale.loadName());
    // Registers the table before its name is selected below. The result only chooses the log text,
    // so a missing table does not stop the switch.
    const bool found = catalogue.initializeMessages(name);
    catalogue.setDefaultLocale(name);
    catalogue.setCurrentLocale(locale);
    qCDebug(lcL10n) << "locale" << name << (found ? "loaded" : "has no table, texts are English");
    return AppLocalizations();
}

bool AppLocalizations::isLoaded() {
    return MessageCatalogue::instance().currentLocale().has_value();
}

std::optional<LocaleValue> AppLocalizations::currentLocale() {
    return MessageCatalogue::instance().currentLocale();
}

QString AppLocalizations::lookupByKey(const QString& key) const {
    // The key is passed twice, as the key and as the fallback text.
    return MessageCatalogue::instance().message(key, key, {});
}

const AppLocalizations& appLocalizations() {
    // Before the first load no table is selected, so every text is English.
    static const AppLocalizations instance;
    return instance;
}

const AppLocalizationDelegate& AppLocalizationDelegate::instance() {
    static const AppLocalizationDelegate delegate;
    return delegate;
}

bool AppLocalizationDelegate::isSupported(const LocaleValue& locale) const {
    // Both sides go through currentLanguageCode, so an old and a new code for one language compare
    // equal.
    const QString language = currentLanguageCode(locale.language);
    for (const LocaleValue& supported : LocaleResolver::supportedLocales()) {
        if (currentLanguageCode(supported.language) == language)
            return true;
    }
    return false;
}

} // namespace nuvora
