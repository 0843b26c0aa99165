/*
 * Turns typed values into entries of a KvStore and back: a node's delay result as a JSON object,
 * the current node as an integer or as no entry at all. Keys that vary by node or by tab are built
 * by one function each, so that readers and writers of an entry agree on its name. The store is
 * held by reference and must outlive the objects here.
 */
#include "storage/store_values.h"

namespace nuvora {

void writeJsonValue(KvStore& store, const QString& key, const Json& json) {
    store.setText(key, QString::fromStdString(json.dump()));
}

Json NodeDelayRecord::toJson() const {
    return Json{{"delay", delay}, {"timestamp", timestamp}};
}

std::optional<NodeDelayRecord> NodeDelayRecord::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    const auto delay = json.find("delay");
    const auto timestamp = json.find("timestamp");
    // A refusal makes readJsonValue remove the text: {"delay": 35.5, "timestamp": 1} is dropped at
    // its first read, since 35.5 is no integer.
    if (delay == json.end() || timestamp == json.end() || !delay->is_number_integer() ||
        !timestamp->is_number_integer())
        return std::nullopt;
    return NodeDelayRecord{delay->get<qint64>(), timestamp->get<qint64>()};
}

QString nodeDelayKey(qint64 nodeId) {
    return QStringLiteral("node_delay_") + QString::number(nodeId);
}

QString nodeGroupExpandedKey(QStringView tab, qint64 categoryId) {
    return QStringLiteral("node_group_expanded_") + tab.toString() + u'_' + QString::number(categoryId);
}

// Without an entry, currentNodeId() falls back to -1.
void DefaultStoreValues::setCurrentNodeId(std::optional<qint64> id) {
    if (id)
        _store.setInt(storage_keys::currentNodeId, *id);
    else
        _store.remove(storage_keys::currentNodeId);
}

std::optional<NodeDelayRecord> DefaultStoreValues::nodeDelay(qint64 nodeId) const {
    return readJsonValue<NodeDelayRecord>(_store, nodeDelayKey(nodeId), &NodeDelayRecord::fromJson);
}

void DefaultStoreValues::setNodeDelay(qint64 nodeId, const NodeDelayRecord& record) {
    writeJsonValue(_store, nodeDelayKey(nodeId), record.toJson());
}

void EncryptedStoreValues::removeSavedSignIn() {
    // The remember_password flag is not among these keys and keeps its value.
    for (const QString* key : {&storage_keys::savedEmail, &storage_keys::savedEmailPassword,
                               &storage_keys::savedPhone, &storage_keys::savedPhonePassword,
                               &storage_keys::savedPhoneDialCode, &storage_keys::savedPhoneIsoCode})
        _store.remove(*key);
}

} // namespace nuvora
