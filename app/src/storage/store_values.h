#pragma once

#include "models/json.h"
#include "storage/kv_store.h"

#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

namespace nuvora {

// Reads a JSON text kept under `key` with `reader`. Absent or empty gives
// none; a text that is not JSON, or that the reader refuses (none), is removed
// and gives none, so it is not read again on every start.
template <typename T>
std::optional<T> readJsonValue(KvStore& store, const QString& key,
                               const std::function<std::optional<T>(const Json&)>& reader) {
    const std::optional<QString> text = store.text(key);
    if (!text || text->isEmpty())
        return std::nullopt;
    std::optional<T> value;
    const Json json = Json::parse(text->toStdString(), nullptr, false);
    if (!json.is_discarded()) {
        try {
            value = reader(json);
        } catch (const std::exception&) {
            value.reset();
        }
    }
    if (!value)
        store.remove(key);
    return value;
}

// Stores `json` as compact text.
void writeJsonValue(KvStore& store, const QString& key, const Json& json);

// A node's last delay result, kept under nodeDelayKey.
struct NodeDelayRecord {
    qint64 delay = 0;
    qint64 timestamp = 0; // milliseconds since the epoch when stored
    bool operator==(const NodeDelayRecord&) const = default;

    Json toJson() const;
    // None unless both fields are integers.
    static std::optional<NodeDelayRecord> fromJson(const Json& json);
};

namespace storage_keys {
inline const QString privacyAgreed = QStringLiteral("privacy_agreed");
inline const QString readAnnouncementIds = QStringLiteral("readAnnouncementIds");
inline const QString filterGuide = QStringLiteral("filterGuide");
inline const QString currentNodeId = QStringLiteral("currentNodeID");

inline const QString token = QStringLiteral("token");
inline const QString config = QStringLiteral("config");
inline const QString profile = QStringLiteral("profile");
inline const QString connectedTime = QStringLiteral("connectedTime");
inline const QString connectedTimeDate = QStringLiteral("connectedTimeDate");
inline const QString rememberPassword = QStringLiteral("remember_password");
inline const QString savedEmail = QStringLiteral("saved_email");
inline const QString savedEmailPassword = QStringLiteral("saved_email_password");
inline const QString savedPhone = QStringLiteral("saved_phone");
inline const QString savedPhonePassword = QStringLiteral("saved_phone_password");
inline const QString savedPhoneDialCode = QStringLiteral("saved_phone_dial_code");
inline const QString savedPhoneIsoCode = QStringLiteral("saved_phone_iso_code");
inline const QString externalControllerSecret = QStringLiteral("external_controller_secret");
} // namespace storage_keys

// "node_delay_<id>".
QString nodeDelayKey(qint64 nodeId);
// "node_group_expanded_<tab>_<categoryId>"; the tab is "all" or "collected".
QString nodeGroupExpandedKey(QStringView tab, qint64 categoryId);

// The keys of the default store, with their defaults on read.
class DefaultStoreValues final {
public:
    explicit DefaultStoreValues(KvStore& store)
        : _store(store) {}

    bool privacyAgreed() const { return _store.boolValue(storage_keys::privacyAgreed); }
    void setPrivacyAgreed(bool agreed) { _store.setBool(storage_keys::privacyAgreed, agreed); }

    // JSON array of announcement ids; absent means none was shown.
    std::optional<QString> readAnnouncementIds() const {
        return _store.text(storage_keys::readAnnouncementIds);
    }
    void setReadAnnouncementIds(const std::optional<QString>& ids) {
        _store.setText(storage_keys::readAnnouncementIds, ids);
    }

    bool filterGuide() const { return _store.boolValue(storage_keys::filterGuide); }
    void setFilterGuide(bool value) { _store.setBool(storage_keys::filterGuide, value); }

    // -1: no current node. None removes the entry.
    qint64 currentNodeId() const { return _store.intValue(storage_keys::currentNodeId, -1); }
    void setCurrentNodeId(std::optional<qint64> id);

    // None when never stored or unreadable (an unreadable text is removed).
    std::optional<NodeDelayRecord> nodeDelay(qint64 nodeId) const;
    void setNodeDelay(qint64 nodeId, const NodeDelayRecord& record);
    void removeNodeDelay(qint64 nodeId) { _store.remove(nodeDelayKey(nodeId)); }

    // True when never written.
    bool nodeGroupExpanded(QStringView tab, qint64 categoryId) const {
        return _store.boolValue(nodeGroupExpandedKey(tab, categoryId), true);
    }
    void setNodeGroupExpanded(QStringView tab, qint64 categoryId, bool expanded) {
        _store.setBool(nodeGroupExpandedKey(tab, categoryId), expanded);
    }

private:
    KvStore& _store;
};

// The keys of the encrypted store, with their defaults on read. The JSON
// values ("config", "profile") are read through readJsonValue by their owners.
class EncryptedStoreValues final {
public:
    explicit EncryptedStoreValues(KvStore& store)
        : _store(store) {}

    std::optional<QString> token() const { return _store.text(storage_keys::token); }
    void setToken(const std::optional<QString>& token) { _store.setText(storage_keys::token, token); }

    std::optional<QString> config() const { return _store.text(storage_keys::config); }
    void setConfig(const std::optional<QString>& json) { _store.setText(storage_keys::config, json); }
    std::optional<QString> profile() const { return _store.text(storage_keys::profile); }
    void setProfile(const std::optional<QString>& json) { _store.setText(storage_keys::profile, json); }

    qint64 connectedTime() const { return _store.intValue(storage_keys::connectedTime); }
    void setConnectedTime(qint64 seconds) { _store.setInt(storage_keys::connectedTime, seconds); }
    // "yyyy-MM-dd", local date.
    std::optional<QString> connectedTimeDate() const { return _store.text(storage_keys::connectedTimeDate); }
    void setConnectedTimeDate(const std::optional<QString>& date) {
        _store.setText(storage_keys::connectedTimeDate, date);
    }

    bool rememberPassword() const { return _store.boolValue(storage_keys::rememberPassword); }
    void setRememberPassword(bool value) { _store.setBool(storage_keys::rememberPassword, value); }
    void removeRememberPassword() { _store.remove(storage_keys::rememberPassword); }

    std::optional<QString> savedEmail() const { return _store.text(storage_keys::savedEmail); }
    void setSavedEmail(const std::optional<QString>& v) { _store.setText(storage_keys::savedEmail, v); }
    std::optional<QString> savedEmailPassword() const {
        return _store.text(storage_keys::savedEmailPassword);
    }
    void setSavedEmailPassword(const std::optional<QString>& v) {
        _store.setText(storage_keys::savedEmailPassword, v);
    }
    std::optional<QString> savedPhone() const { return _store.text(storage_keys::savedPhone); }
    void setSavedPhone(const std::optional<QString>& v) { _store.setText(storage_keys::savedPhone, v); }
    std::optional<QString> savedPhonePassword() const {
        return _store.text(storage_keys::savedPhonePassword);
    }
    void setSavedPhonePassword(const std::optional<QString>& v) {
        _store.setText(storage_keys::savedPhonePassword, v);
    }
    std::optional<QString> savedPhoneDialCode() const {
        return _store.text(storage_keys::savedPhoneDialCode);
    }
    void setSavedPhoneDialCode(const std::optional<QString>& v) {
        _store.setText(storage_keys::savedPhoneDialCode, v);
    }
    std::optional<QString> savedPhoneIsoCode() const { return _store.text(storage_keys::savedPhoneIsoCode); }
    void setSavedPhoneIsoCode(const std::optional<QString>& v) {
        _store.setText(storage_keys::savedPhoneIsoCode, v);
    }

    // The engine's external-controller secret; never logged.
    std::optional<QString> externalControllerSecret() const {
        return _store.text(storage_keys::externalControllerSecret);
    }
    void setExternalControllerSecret(const std::optional<QString>& v) {
        _store.setText(storage_keys::externalControllerSecret, v);
    }

    // The six remembered sign-in entries.
    void removeSavedSignIn();

private:
    KvStore& _store;
};

// The agreement check in front of every address look-up. The launch mark
// lives in this object only: it is false at every process start.
class PrivacyGate final {
public:
    explicit PrivacyGate(KvStore& defaultStore)
        : _store(defaultStore) {}

    bool isPrivacyAgreed() const { return _store.boolValue(storage_keys::privacyAgreed); }
    // The launcher calls this once its agreement check has passed; never cleared.
    void markPrivacyLaunchReady() { _launchReady = true; }
    bool canFetchIp() const { return _launchReady && isPrivacyAgreed(); }

private:
    KvStore& _store;
    bool _launchReady = false;
};

} // namespace nuvora
