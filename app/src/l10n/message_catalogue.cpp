/*
 * Chooses a message table and answers text lookups from it, with English as the fallback.
 * resolveLocaleName supplies one candidate rule for two searches: initializeMessages runs it over
 * the tables that exist, currentTable over the names registered so far. A table is therefore used
 * only after both a successful initializeMessages and a setDefaultLocale call, in either order.
 */
#include "l10n/message_catalogue.h"

namespace nuvora {

namespace {

// The position of a "-" or "_" separator as third, else fourth, character; -1 without one.
qsizetype separatorIndex(const QString& name) {
    for (qsizetype i : {2, 3}) {
        if (name.size() > i && (name[i] == u'-' || name[i] == u'_'))
            return i;
    }
    return -1;
}

} // namespace

QString canonicalLocaleName(const QString& name) {
    if (name.size() <= 4)
        return name;
    const qsizetype sep = separatorIndex(name);
    if (sep < 0)
        return name;
    const QString before = name.left(sep);
    // Only the first separator is rewritten: "fil-ph" becomes "fil_PH", but "zh-Hant-TW" becomes
    // "zh_Hant-TW".
    QString after = name.mid(sep + 1);
    if (after.size() < 4)
        after = after.toUpper();
    return before + u'_' + after;
}

QString languageOnlyLocaleName(const QString& name) {
    if (name.size() < 2)
        return name;
    const qsizetype sep = separatorIndex(name);
    if (sep >= 0)
        return name.left(sep).toLower();
    if (name.size() > 3)
        return name;
    return name.toLower();
}

QString aliasLocaleName(const QString& name) {
    static const std::pair<const char16_t*, const char16_t*> pairs[] = {
        {u"iw", u"he"}, {u"he", u"iw"}, {u"fil", u"tl"}, {u"tl", u"fil"},
        {u"id", u"in"}, {u"in", u"id"}, {u"no", u"nb"},  {u"nb", u"no"},
    };
    for (const auto& [from, to] : pairs) {
        if (name == QStringView(from))
            return QString::fromUtf16(to);
    }
    return name;
}

std::optional<QString> resolveLocaleName(const QString& name,
                                         const std::function<bool(const QString&)>& exists) {
    const QString canonical = canonicalLocaleName(name);
    const QString languageOnly = languageOnlyLocaleName(name);
    // The order is the priority, from the most specific name to the loosest. With only "en"
    // available, "en_US" misses as itself and as its canonical form, then matches as "en".
    const QString candidates[] = {
        name,
        canonical,
        languageOnly,
        aliasLocaleName(name),
        aliasLocaleName(languageOnly),
        aliasLocaleName(canonical),
    };
    for (const QString& candidate : candidates) {
        if (exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

QString formatMessage(QStringView text, const QStringList& arguments) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Just one digit between braces is a placeholder, so "{10}" stays literal. A digit with no
        // matching argument also falls through, and its braces are copied as text.
        if (text[i] == u'{' && i + 2 < text.size() && text[i + 2] == u'}' && text[i + 1] >= u'0' &&
            text[i + 1] <= u'9') {
            const qsizetype index = text[i + 1].unicode() - u'0';
            if (index < arguments.size()) {
                out += arguments[index];
                // Together with the loop's own increment this passes all three characters of the
                // placeholder.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

MessageCatalogue& MessageCatalogue::instance() {
    static MessageCatalogue catalogue;
    return catalogue;
}

bool MessageCatalogue::initializeMessages(const QString& localeName) {
    const std::optional<QString> name = resolveLocaleName(localeName, messagesExistFor);
    if (!name)
        return false;
    _tableBased = true;
    if (!_registered.contains(*name)) {
        const QString canonical = canonicalLocaleName(*name);
        if (const MessageTable* table = findGeneratedMessagesFor(canonical)) {
            _registered.insert(*name, table);
            _registered.insert(canonical, table);
            // A cached answer may be outdated now: a default of "en_US" that found nothing must be
            // resolved again once "en" is registered.
            _cachedTable.reset();
        }
    }
    return true;
}

void MessageCatalogue::setDefaultLocale(const QString& name) {
    if (_defaultLocale != name)
        _cachedTable.reset();
    _defaultLocale = name;
}

const MessageTable* MessageCatalogue::currentTable() const {
    if (!_tableBased || !_defaultLocale)
        return nullptr;
    // The cache has two levels: an empty optional means not resolved yet, while a stored null
    // pointer means resolved without a match, so misses are not searched again.
    if (!_cachedTable) {
        const auto resolved =
            resolveLocaleName(*_defaultLocale, [this](const QString& n) { return _registered.contains(n); });
        _cachedTable = resolved ? _registered.value(*resolved) : nullptr;
    }
    return *_cachedTable;
}

QString MessageCatalogue::message(QStringView key, QStringView english, const QStringList& arguments) const {
    if (const MessageTable* table = currentTable()) {
        const auto it = table->messages.constFind(key.toString());
        // Presence of the key decides, so an empty text in the table is returned as it is and does
        // not fall back to English.
        if (it != table->messages.constEnd())
            return formatMessage(*it, arguments);
    }
    return formatMessage(english, arguments);
}

bool initializeMessages(const QString& localeName) {
    return MessageCatalogue::instance().initializeMessages(localeName);
}

} // namespace nuvora
