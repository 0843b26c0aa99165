#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstddef>

namespace nuvora {

// One language table: its locale name and its messages by key. A message is a
// text in which {0}, {1} and {2} mark where the accessor's arguments go.
struct MessageTable {
    QString localeName;
    QHash<QString, QString> messages;
    QStringList keys; // in the order of the data file
};

// The names that have a table: "en", "ja", "ru", "zh_CN", "zh_HK", "zh_Hant", "zh_TW".
const QStringList& tableLocaleNames();

// The table whose name is exactly (case-sensitively) `name`, or none. Each
// table is built at its first use and kept, unchanged, until exit.
const MessageTable* findExact(const QString& name);

// Whether `name` has a table.
bool messagesExistFor(const QString& name);

// The table that the candidate rule selects for `name` among the table names, or none.
const MessageTable* findGeneratedMessagesFor(const QString& name);

namespace detail {

// The compiled-in form of the tables (generated from assets/l10n).
struct RawMessage {
    const char16_t* key;
    const char16_t* text;
};

struct RawTable {
    const char16_t* localeName;
    const RawMessage* messages;
    std::size_t count;
};

extern const RawTable rawTables[];
extern const std::size_t rawTableCount;

} // namespace detail

} // namespace nuvora
