#pragma once

#include "l10n/message_catalogue.h"

#include <QString>

namespace nuvora::test {

inline QString q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The locale name of the table that lookups use now, "" for none (English).
inline QString selectedTable() {
    const MessageTable* t = MessageCatalogue::instance().currentTable();
    return t ? t->localeName : QString();
}

} // namespace nuvora::test
