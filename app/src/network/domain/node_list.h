#pragma once

// The account service's server nodes: the category tree of "v1/nodes", the
// free node of "v1/nodes/0" and one node's engine configuration.

#include "models/node.h"
#include "models/record.h"

#include <QList>
#include <QString>

namespace nuvora {

// A node's "protocolConfig" travels as a text holding the compact JSON of a
// ProtocolConfig (the same text as the database column), not as an object.
ProtocolConfig protocolConfigFromText(const Json& text);
Json protocolConfigToText(const ProtocolConfig& config);

struct ClashNode {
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
    NUVORA_RECORD(ClashNode,
                  NUVORA_F(id).required(),
                  NUVORA_F(name).required(),
                  NUVORA_F(icon).required(),
                  NUVORA_F(server).required(),
                  NUVORA_F(port).required(),
                  NUVORA_F(protocolConfig)
                      .required()
                      .readWith(&protocolConfigFromText)
                      .writeWith(&protocolConfigToText),
                  NUVORA_F(level).required(),
                  NUVORA_F(status).required(),
                  NUVORA_F(category1).required(),
                  NUVORA_F(category2).required())
};

struct CategoryNode {
    int id = 0;
    QString name;
    QString icon;
    QList<ClashNode> nodes;
    NUVORA_RECORD(CategoryNode,
                  NUVORA_F(id).required(),
                  NUVORA_F(name).required(),
                  NUVORA_F(icon).required(),
                  NUVORA_F(nodes).required())
};

// "v1/nodes": the categories in service order.
struct ClashCategoryNodeList {
    QList<CategoryNode> treeList;
    NUVORA_RECORD(ClashCategoryNodeList, NUVORA_F(treeList))
};

// "v1/nodes/0".
struct SingleNode {
    ClashNode node;
    NUVORA_RECORD(SingleNode, NUVORA_F(node).required())
};

// "v1/nodes/<id>/clash": a plain record; an absent "content" is none.
struct ClashInfo {
    std::optional<QString> content;

    // A present "content" that is not a text is a DecodeError.
    static ClashInfo fromJson(const Json& data);
    Json toJson() const;
};

} // namespace nuvora
