#pragma once

// Rows of the node database and the value sets written into it.

#include "models/record.h"

#include <QString>

#include <optional>

namespace nuvora {

// How a node's server is reached; stored as compact JSON text in the row.
struct ProtocolConfig {
    bool tls = false;
    QString path;
    QString network;
    NUVORA_RECORD(ProtocolConfig, NUVORA_F(tls).required(), NUVORA_F(path).required(),
                  NUVORA_F(network).required())
};

// One row of "nodes".
struct Node {
    int id = 0;
    QString name;
    QString icon;
    QString server;
    int port = 0;
    ProtocolConfig protocolConfig;
    int level = 0;
    int status = 0;
    QString category1;
    QString category2;
    bool isCollect = false;
    std::optional<int> categoryId;
    int sortOrder = 0;
    NUVORA_RECORD(Node, NUVORA_F(id), NUVORA_F(name), NUVORA_F(icon), NUVORA_F(server), NUVORA_F(port),
                  NUVORA_F(protocolConfig), NUVORA_F(level), NUVORA_F(status), NUVORA_F(category1),
                  NUVORA_F(category2), NUVORA_F(isCollect), NUVORA_F(categoryId), NUVORA_F(sortOrder))
};

// One row of "categories".
struct Category {
    int id = 0;
    QString name;
    QString icon;
    int sortOrder = 0;
    NUVORA_RECORD(Category, NUVORA_F(id), NUVORA_F(name), NUVORA_F(icon), NUVORA_F(sortOrder))
};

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
