/*
 * Holds two observable values and keeps their stored copies in step. The service configuration
 * starts from the encrypted store; `syncConfig` replaces it with the service's answer, and a
 * listener the object puts on itself writes the new value back. The first answer taken also
 * decides whether logs are uploaded in the background. The guide-filter preference has no such
 * listener: its setter writes the default store and then assigns the value.
 */
#include "providers/account_providers.h"

#include "async/future.h"
#include "log/file_log_output.h"
#include "log/logger.h"
#include "log/stack_trace.h"
#include "network/api.h"
#include "providers/app_state_providers.h"
#include "providers/settings_providers.h"
#include "storage/kv_stores.h"
#include "storage/store_values.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace nuvora {

namespace {

// Without account services in the container every pointer is null: `CurrentConfig` then refuses to
// be made, while the preferences fall back to the process-wide default store.
AccountServices servicesOf(const ProviderContainer& container) {
    return container.account() ? *container.account() : AccountServices{};
}

KvStore& defaultStoreOf(const AccountServices& services) {
    return services.defaultStore ? *services.defaultStore : kvStores().defaultStore();
}

KvStore& encryptedStoreOf(const AccountServices& services) {
    return services.encryptedStore ? *services.encryptedStore : kvStores().encryptedStore();
}

} // namespace

// CurrentConfig

CurrentConfig::CurrentConfig(ProviderContainer& container)
    : Observable(container)
    , _services(servicesOf(container)) {
    if (!_services.api)
        throw std::logic_error("currentConfigProvider needs the account client in the container");
}

std::optional<ConfigWarp> CurrentConfig::build() {
    addSelfListener(
        [this](const std::optional<ConfigWarp>*, const std::optional<ConfigWarp>& next) { persist(next); });
    const std::function<std::optional<ConfigWarp>(const Json&)> reader =
        [](const Json& json) -> std::optional<ConfigWarp> { return fromJson<ConfigWarp>(json); };
    return readJsonValue<ConfigWarp>(encryptedStoreOf(_services), storage_keys::config, reader);
}

void CurrentConfig::persist(const std::optional<ConfigWarp>& value) {
    EncryptedStoreValues store(encryptedStoreOf(_services));
    store.setConfig(value ? std::optional<QString>(toJsonText(*value)) : std::nullopt);
}

Logger& CurrentConfig::log() const {
    return _services.log ? *_services.log : logger();
}

QCoro::Task<bool> CurrentConfig::syncConfig() {
    const std::shared_ptr<CurrentConfig> keep = self<CurrentConfig>(); // across the wait
    // Global mode counts only while a run time exists; with none, the mode is not read and the
    // request goes out. Both are read before the wait, so a later mode change does not affect this
    // call.
    const bool running = container().read(runTimeProvider).has_value();
    if (running && container().read(patchClashConfigProvider).mode == Mode::global)
        co_return true;
    const std::optional<ConfigWarp> result = co_await _services.api->getConfig();
    if (!result)
        co_return false; // the client has logged why; the last good one stays
    // The node may have been dropped during the request. The answer is then discarded, but the
    // call still reports true because the request succeeded.
    if (!isLive())
        co_return true;
    set(*result);
    if (!_uploadDecided) {
        // Set whatever the flag says: if the first configuration has `autoUploadLog` off and a
        // later one has it on, no upload starts.
        _uploadDecided = true;
        if (result->conf.debug.autoUploadLog)
            detached(autoUploadLog(keep));
    }
    co_return true;
}

// Static, with the node passed by value, so the coroutine frame keeps the object alive after
// `syncConfig` has returned. The task is not waited for, so both handlers turn failures into log
// lines.
QCoro::Task<void> CurrentConfig::autoUploadLog(std::shared_ptr<CurrentConfig> node) {
    Logger& log = node->log();
    try {
        QCoro::Task<std::optional<QString>> packing = node->_services.uploadLogPath
                                                          ? node->_services.uploadLogPath()
                                                          : FileLogOutput::getUploadLogPath();
        const std::optional<QString> path = co_await std::move(packing);
        // No archive means nothing to send: the task ends without a request and without a success
        // or failure line.
        if (!path)
            co_return;
        if (co_await node->_services.api->uploadLog(path))
            log.info(QStringLiteral("App启动后自动上传日志成功"));
        else
            log.warning(QStringLiteral("App启动后自动上传日志失败"));
    } catch (const std::exception& e) {
        log.error(QStringLiteral("App启动后自动上传日志发生异常"), QString::fromUtf8(e.what()),
                  captureStackTrace());
    } catch (...) {
        log.error(QStringLiteral("App启动后自动上传日志发生异常"),
                  QStringLiteral("an exception of unknown type"), captureStackTrace());
    }
}

// UserPreferencesNotifier

UserPreferencesNotifier::UserPreferencesNotifier(ProviderContainer& container)
    : Observable(container)
    , _store(defaultStoreOf(servicesOf(container))) {}

UserPreferences UserPreferencesNotifier::build() {
    return UserPreferences{DefaultStoreValues(_store).filterGuide()};
}

void UserPreferencesNotifier::updateFilterGuide(bool value) {
    // If storing throws, the assignment below is not reached and the held value stays as it was.
    DefaultStoreValues(_store).setFilterGuide(value);
    set(this->value().copyWith(value));
}

const Provider<CurrentConfig> currentConfigProvider(QStringLiteral("currentConfigProvider"),
                                                    Lifetime::keepAlive, &makeNotifier<CurrentConfig>);
const Provider<UserPreferencesNotifier> userPreferencesProvider(QStringLiteral("userPreferencesProvider"),
                                                                Lifetime::keepAlive,
                                                                &makeNotifier<UserPreferencesNotifier>);

} // namespace nuvora
