#pragma once

// The two providers whose values live in the key-value stores rather than in
// the settings record: the account service's configuration (encrypted store,
// "config") and the user's guide-filter preference (default store,
// "filterGuide"). Both are kept for the run once used.

#include "network/domain/service_config.h"
#include "providers/reactive.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace nuvora {

class API;
class KvStore;
class Logger;

// What the account providers work with, handed to the container. A store or
// the logger left out is the process-wide one; the account client has no
// process-wide instance, so `CurrentConfig` cannot be made without it.
struct AccountServices {
    API* api = nullptr;
    KvStore* defaultStore = nullptr;
    KvStore* encryptedStore = nullptr;
    Logger* log = nullptr;
    // Packs the recent logs for an upload and answers the archive; empty:
    // FileLogOutput::getUploadLogPath.
    std::function<QCoro::Task<std::optional<QString>>()> uploadLogPath;
};

// The service configuration: the stored copy at first, then what the syncs
// bring. Every value it takes is stored (none removes the copy).
class CurrentConfig final : public Observable<std::optional<ConfigWarp>> {
public:
    // Throws std::logic_error when the container has no account client.
    explicit CurrentConfig(ProviderContainer& container);

    // True at once, with no request, while the proxy runs in global mode.
    // Otherwise asks the service: a decoded answer becomes the value (true); a
    // failed request keeps what is held and stored (false). Overlapping calls
    // share the client's one request. The run's first configuration received
    // decides the automatic log upload, which is started and not waited for.
    QCoro::Task<bool> syncConfig();

    // Whether this run's automatic log upload has been decided.
    bool uploadDecided() const { return _uploadDecided; }

protected:
    std::optional<ConfigWarp> build() override;

private:
    static QCoro::Task<void> autoUploadLog(std::shared_ptr<CurrentConfig> node);
    void persist(const std::optional<ConfigWarp>& value);
    Logger& log() const;

    AccountServices _services;
    bool _uploadDecided = false;
};

// A plain value without equality of its own: every assignment is a change.
struct UserPreferences {
    bool filterGuide = false;
    UserPreferences copyWith(std::optional<bool> filterGuide) const {
        UserPreferences next = *this;
        if (filterGuide)
            next.filterGuide = *filterGuide;
        return next;
    }
};

template <>
struct ProviderEquality<UserPreferences> {
    static bool equal(const UserPreferences&, const UserPreferences&) { return false; }
};

class UserPreferencesNotifier final : public Observable<UserPreferences> {
public:
    explicit UserPreferencesNotifier(ProviderContainer& container);

    // Stores `value` under "filterGuide" first, then assigns it, so a listener
    // already finds it stored.
    void updateFilterGuide(bool value);

protected:
    UserPreferences build() override;

private:
    KvStore& _store;
};

extern const Provider<CurrentConfig> currentConfigProvider;
extern const Provider<UserPreferencesNotifier> userPreferencesProvider;

} // namespace nuvora
