/*
 * Turns the compiled-in UTF-16 tables into hashed message tables on demand and finds them by name.
 * The lookups go through findExact, so even the existence test in messagesExistFor builds the
 * table it finds. findGeneratedMessagesFor adds the catalogue's candidate rule on top.
 */
#include "l10n/message_tables.h"

#include "l10n/message_catalogue.h"

#include <memory>
#include <vector>

namespace nuvora {

namespace {

MessageTable build(const detail::RawTable& raw) {
    MessageTable table;
    table.localeName = QString::fromUtf16(raw.localeName);
    table.messages.reserve(static_cast<qsizetype>(raw.count));
    for (std::size_t i = 0; i < raw.count; ++i) {
        const QString key = QString::fromUtf16(raw.messages[i].key);
        // If a key occurs twice, the later text replaces the earlier one, while the key list holds
        // both occurrences.
        table.messages.insert(key, QString::fromUtf16(raw.messages[i].text));
        table.keys.append(key);
    }
    return table;
}

} // namespace

const QStringList& tableLocaleNames() {
    static const QStringList names = [] {
        QStringList list;
        for (std::size_t i = 0; i < detail::rawTableCount; ++i)
            list.append(QString::fromUtf16(detail::rawTables[i].localeName));
        return list;
    }();
    return names;
}

const MessageTable* findExact(const QString& name) {
    // Built lazily, one table at a time; tables never change once built.
    static std::vector<std::unique_ptr<const MessageTable>> built(detail::rawTableCount);
    const qsizetype index = tableLocaleNames().indexOf(name);
    if (index < 0)
        return nullptr;
    // The index fits both arrays because the names were listed in rawTables order. The catalogue
    // keeps the returned pointers, so a filled slot must not be replaced.
    auto& slot = built[static_cast<std::size_t>(index)];
    if (!slot)
        slot = std::make_unique<const MessageTable>(build(detail::rawTables[index]));
    return slot.get();
}

bool messagesExistFor(const QString& name) {
    return findExact(name) != nullptr;
}

const MessageTable* findGeneratedMessagesFor(const QString& name) {
    const std::optional<QString> resolved = resolveLocaleName(name, messagesExistFor);
    return resolved ? findExact(*resolved) : nullptr;
}

} // namespace nuvora
