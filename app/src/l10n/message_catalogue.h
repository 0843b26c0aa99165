#pragma once

#include "l10n/locale_value.h"
#include "l10n/message_tables.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <optional>

namespace nuvora {

// Canonical form of a locale name: names of up to four characters stay as they
// are; otherwise, with "-" or "_" as the third (else the fourth) character, the
// part after it is upper-cased when shorter than four characters and joined
// with "_": "zh-cn" -> "zh_CN", "zh_Hant_TW" and "zh_hant" unchanged.
QString canonicalLocaleName(const QString& name);

// The language part of a locale name: "zh_TW" -> "zh", "EN" -> "en".
QString languageOnlyLocaleName(const QString& name);

// The other code of the pairs iw/he, fil/tl, id/in, no/nb; other names unchanged.
QString aliasLocaleName(const QString& name);

// The first of these names that `exists`: the name, its canonical form, its
// language-only form, its alias, the alias of the language-only form, the alias
// of the canonical form. None when no candidate exists.
std::optional<QString> resolveLocaleName(const QString& name,
                                         const std::function<bool(const QString&)>& exists);

// Inserts the arguments into a message in one pass: {0}, {1}, {2} are replaced by
// the first, second and third argument; arguments are never scanned again, so an
// argument holding "{1}" stays literal, and "%" has no meaning.
QString formatMessage(QStringView text, const QStringList& arguments);

// The process-wide state of the message lookup: the registered tables, the
// default locale name and the locale of the last load. UI thread only.
class MessageCatalogue final {
public:
    MessageCatalogue() = default;
    MessageCatalogue(const MessageCatalogue&) = delete;
    MessageCatalogue& operator=(const MessageCatalogue&) = delete;

    static MessageCatalogue& instance();

    // Registers the table that the candidate rule selects for `localeName`
    // among the seven table names; false (and no change) when none matches.
    bool initializeMessages(const QString& localeName);

    // The text of `key` in the table of the default locale; `english` with the
    // arguments inserted when no table is selected or the table lacks the key.
    QString message(QStringView key, QStringView english, const QStringList& arguments) const;

    // The table that lookups use now, or none (English).
    const MessageTable* currentTable() const;

    void setDefaultLocale(const QString& name);
    std::optional<QString> defaultLocale() const { return _defaultLocale; }
    QStringList registeredNames() const { return _registered.keys(); }

    // The locale of the last load, none before the first.
    void setCurrentLocale(const LocaleValue& locale) { _currentLocale = locale; }
    std::optional<LocaleValue> currentLocale() const { return _currentLocale; }

private:
    QHash<QString, const MessageTable*> _registered;
    std::optional<QString> _defaultLocale;
    std::optional<LocaleValue> _currentLocale;
    bool _tableBased = false; // until a table is found every lookup answers English
    // The table chosen for the default locale name, kept until that name or the
    // registered tables change.
    mutable std::optional<const MessageTable*> _cachedTable;
};

// Registers the table for `localeName` in the process-wide catalogue; see
// MessageCatalogue::initializeMessages.
bool initializeMessages(const QString& localeName);

} // namespace nuvora
