#pragma once

// The value sets written into the node database; its rows are in models/node.h.

#include "models/node.h"
#include "models/record.h"

#include <QString>

#include <optional>

namespace nuvora {

// The columns a write into "nodes" sets; an empty optional is a column the
// write leaves alone (on an existing row it keeps its stored value). Copy and
// modify to replace columns.
struct NodesCompanion {
    std::optional<int> id;
    std::optional<QString> name;
    std::optional<QString> icon;
    std::optional<QString> server;
    std::optional<int> port;
    std::optional<ProtocolConfig> protocolConfig;
    std::optional<int> level;
    std::optional<int> status;
    std::optional<QString> category1;
    std::optional<QString> category2;
    std::optional<bool> isCollect;
    // Present and empty: the column is set to NULL.
    std::optional<std::optional<int>> categoryId;
    std::optional<int> sortOrder;

    // Every column without a default given; the rest stay absent.
    static NodesCompanion insert(QString name, QString icon, QString server, int port,
                                 ProtocolConfig protocolConfig, int level, int status, QString category1,
                                 QString category2);

    bool operator==(const NodesCompanion&) const = default;
};

struct CategoriesCompanion {
    std::optional<int> id;
    std::optional<QString> name;
    std::optional<QString> icon;
    std::optional<int> sortOrder;

    static CategoriesCompanion insert(QString name, QString icon);

    bool operator==(const CategoriesCompanion&) const = default;
};

// "NodesCompanion(id: Value.absent(), name: Value(a), ...)": every column in
// table order with its value or the absent mark.
QString toText(const NodesCompanion& values);
QString toText(const CategoriesCompanion& values);

} // namespace nuvora
