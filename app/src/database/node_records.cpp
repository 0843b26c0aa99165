/*
 * Builds the column sets for writes to the node database and renders them as text. The insert
 * functions fill only the columns their parameters name and leave the rest absent. The toText
 * functions then walk the columns in a fixed order through appendColumn, which keeps an absent
 * column distinct from one that holds a value.
 */
#include "database/node_records.h"

#include <utility>

namespace nuvora {

namespace {

// Only the first column of a list may pass `first` as true, since the separator goes before a
// column, not after it. An absent port, for instance, adds ", port: Value.absent()".
template <typename T>
void appendColumn(QString& out, const char* name, const std::optional<T>& value, bool first = false) {
    if (!first)
        out += u", ";
    out += QLatin1StringView(name);
    out += u": ";
    // Tests the outer optional only. For categoryId, T is itself an optional, so a column set to
    // NULL passes on to appendValueText and is not shown as absent.
    if (!value) {
        out += u"Value.absent()";
        return;
    }
    out += u"Value(";
    appendValueText(out, *value);
    out += u')';
}

} // namespace

NodesCompanion NodesCompanion::insert(QString name, QString icon, QString server, int port,
                                      ProtocolConfig protocolConfig, int level, int status, QString category1,
                                      QString category2) {
    // id, isCollect, categoryId and sortOrder stay empty here; a caller that wants them sets them
    // on the result.
    NodesCompanion values;
    values.name = std::move(name);
    values.icon = std::move(icon);
    values.server = std::move(server);
    values.port = port;
    values.protocolConfig = std::move(protocolConfig);
    values.level = level;
    values.status = status;
    values.category1 = std::move(category1);
    values.category2 = std::move(category2);
    return values;
}

CategoriesCompanion CategoriesCompanion::insert(QString name, QString icon) {
    CategoriesCompanion values;
    values.name = std::move(name);
    values.icon = std::move(icon);
    return values;
}

QString toText(const NodesCompanion& v) {
    QString out = QStringLiteral("NodesCompanion(");
    appendColumn(out, "id", v.id, true);
    appendColumn(out, "name", v.name);
    appendColumn(out, "icon", v.icon);
    appendColumn(out, "server", v.server);
    appendColumn(out, "port", v.port);
    appendColumn(out, "protocolConfig", v.protocolConfig);
    appendColumn(out, "level", v.level);
    appendColumn(out, "status", v.status);
    appendColumn(out, "category1", v.category1);
    appendColumn(out, "category2", v.category2);
    appendColumn(out, "isCollect", v.isCollect);
    appendColumn(out, "categoryId", v.categoryId);
    appendColumn(out, "sortOrder", v.sortOrder);
    out += u')';
    return out;
}

QString toText(const CategoriesCompanion& v) {
    QString out = QStringLiteral("CategoriesCompanion(");
    appendColumn(out, "id", v.id, true);
    appendColumn(out, "name", v.name);
    appendColumn(out, "icon", v.icon);
    appendColumn(out, "sortOrder", v.sortOrder);
    out += u')';
    return out;
}

} // namespace nuvora
