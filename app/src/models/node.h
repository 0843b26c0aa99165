#pragma once

// Rows of the node database. They live with the records because the screens'
// search state holds nodes too; the value sets that write them stay with the
// database.

#include "models/record.h"

#include <QString>

#include <optional>

namespace nuvora {

// How a node's server is reached; stored as compact JSON text in the row.
struct ProtocolConfig {
    bool tls = false;
    QString path;
    QString network;
    NUVORA_RECORD(ProtocolConfig,
                  NUVORA_F(tls).required(),
                  NUVORA_F(path).required(),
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
    NUVORA_RECORD(Node,
                  NUVORA_F(id),
                  NUVORA_F(name),
                  NUVORA_F(icon),
                  NUVORA_F(server),
                  NUVORA_F(port),
                  NUVORA_F(protocolConfig),
                  NUVORA_F(level),
                  NUVORA_F(status),
                  NUVORA_F(category1),
                  NUVORA_F(category2),
                  NUVORA_F(isCollect),
                  NUVORA_F(categoryId),
                  NUVORA_F(sortOrder))
};

// One row of "categories".
struct Category {
    int id = 0;
    QString name;
    QString icon;
    int sortOrder = 0;
    NUVORA_RECORD(Category, NUVORA_F(id), NUVORA_F(name), NUVORA_F(icon), NUVORA_F(sortOrder))
};

} // namespace nuvora
