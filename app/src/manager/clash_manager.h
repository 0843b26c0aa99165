#pragma once

// The engine wrapper: for as long as it lives, the engine's push messages and
// the engine-related derived values become calls on the controller, the
// engine facade and the run-time providers.

#include "clash/clash_message.h"
#include "providers/reactive.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <vector>

namespace nuvora {

class AppController;
class ClashCore;
class Debouncer;

class ClashManager final : public QObject, public AppMessageListener {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ClashManager)

public:
    // None given: the process-wide one. The engine and the debouncer are asked
    // for on use; the dispatcher must outlive the manager.
    struct Dependencies {
        std::function<ClashCore&()> core;
        std::function<Debouncer&()> debouncer;
        ClashMessage* messages = nullptr;
    };
    struct Settings {
        // Quiet time after the last delay result before the groups are
        // refreshed (through the controller's own debounce on top).
        std::chrono::milliseconds delayGroupsRefresh{5000};
    };

    // Joins the push dispatcher and starts listening to the derived values.
    ClashManager(ProviderContainer& ref, AppController& controller);
    ClashManager(ProviderContainer& ref, AppController& controller, Dependencies dependencies,
                 Settings settings);
    // Leaves the dispatcher and drops its listeners and its pending refresh:
    // nothing of it runs afterwards, a provider read still under way included.
    ~ClashManager() override;

    // AppMessageListener
    void onLog(const Log& log) override;
    void onDelay(const Delay& delay) override;
    void onRequest(const TrackerInfo& connection) override;
    void onLoaded(const QString& providerName) override;

private:
    QCoro::Task<> refreshProvider(QString name);
    ClashCore& core() const;
    Debouncer& debouncer() const;

    ProviderContainer& _ref;
    AppController& _controller;
    Dependencies _dependencies;
    Settings _settings;
    std::vector<Subscription> _subscriptions;
};

} // namespace nuvora
