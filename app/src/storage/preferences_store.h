#pragma once

#include "async/future.h"
#include "models/clash_config.h"
#include "models/config.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace nuvora {

class SecretStore;

// The settings file: one JSON object of named values ("config", and
// "clash_config" in files of older clients), written atomically as a whole.
// The WebDAV password never enters it; it lives in the secret store.
//
// The file is read at the first operation. A missing file is an empty store. A
// file that cannot be read, is not a JSON object, or whose settings do not
// decode is copied aside as "<file>.bad-<time>" and replaced by one holding
// the default settings, and the log says so; only when that copy or write
// fails does the store stay closed (`isInit` false; reads give nothing,
// writes false).
//
// Operations run one after another in the order they were called, each after
// the previous one has finished. The store must outlive them.
class PreferencesStore final {
public:
    static inline const QString kConfigKey = QStringLiteral("config");
    static inline const QString kClashConfigKey = QStringLiteral("clash_config");
    // The secret store's entry for the WebDAV password.
    static inline const QString kDavPasswordEntry = QStringLiteral("dav_password");

    struct Dependencies {
        // Where problems go; the file logger's warning level when empty.
        std::function<void(const QString& message)> logWarning;
        // Names the copy of an unreadable file; the current time when empty.
        std::function<QDateTime()> now;
    };

    // The folder of `path` is made when the file is first written.
    PreferencesStore(QString path, SecretStore& secrets, Dependencies dependencies = {});
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    QString path() const { return _path; }

    // Whether the store is open (see above).
    QCoro::Task<bool> isInit();

    // The stored settings with the WebDAV password read from the secret store;
    // none when the store is closed or holds no settings. A password still in
    // an older settings text is moved to the secret store and the file
    // rewritten without it.
    QCoro::Task<std::optional<Config>> getConfig();

    // Writes the settings (without the password) and then brings the secret
    // store's password in line with `config.dav`: set when it has one, removed
    // when it is empty or there is no account, left alone when it is unknown.
    // The result is the file write's; a secret-store failure is logged and
    // retried at the next save.
    QCoro::Task<bool> saveConfig(Config config);

    // The engine patch an older client stored on its own; none when absent,
    // the store is closed, or it does not decode (logged; removed at the next
    // write).
    QCoro::Task<std::optional<ClashConfig>> getClashConfig();

    // Removes "clash_config"; nothing when the store is closed.
    QCoro::Task<bool> clearClashConfig();

    // saveConfig, with "clash_config" removed in the same write, so a crash
    // leaves either the old patch beside the old settings or the merged
    // settings alone.
    QCoro::Task<bool> saveMigratedConfig(Config config);

private:
    enum class Legacy { keep, remove };

    bool open();
    void recoverUnreadable(const QString& reason);
    bool writeFile();
    QCoro::Task<bool> save(Config config, Legacy legacy);
    QCoro::Task<void> loadPassword();
    QCoro::Task<void> syncPassword(const std::optional<DAV>& dav);
    void warn(const QString& message) const;

    // The completer of the latest operation; the next one waits for it.
    Completer<bool> takeTurn(Completer<bool>& previous);

    QString _path;
    SecretStore& _secrets;
    Dependencies _dependencies;
    Completer<bool> _last;

    bool _opened = false;
    bool _isOpen = false;
    Json _data = Json::object();
    std::optional<Config> _config;
    std::optional<ClashConfig> _legacyPatch;
    bool _passwordLoaded = false;
    // What the secret store holds for the password, as far as this run knows:
    // none when unknown; an absent inner value when there is no entry.
    std::optional<std::optional<QString>> _storedPassword;
};

} // namespace nuvora
