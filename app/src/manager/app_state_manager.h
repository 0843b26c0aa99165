#pragma once

// The lifecycle wrapper: while it lives, the application's lifecycle, the
// platform's brightness and the pointer over the window become settings
// saves, frame-production resumes, detection retries and brightness updates.

#include "providers/reactive.h"

#include <QObject>

#include <functional>
#include <vector>

namespace nuvora {

class AppController;
class AppLifecycle;
class CommonPrint;
enum class AppLifecycleState;

class AppStateManager final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppStateManager)

public:
    struct Dependencies {
        // None: the process-wide debug print.
        std::function<CommonPrint&()> print;
        // Frame production on again (Render.resume); none: nothing.
        std::function<void()> resumeRender;
        // The public-IP detection's retry and start; none: nothing.
        std::function<void()> tryStartCheck;
        std::function<void()> startCheck;
        // Runs the work after the next frame; none: once the event loop is idle.
        std::function<void(std::function<void()>)> afterNextFrame;
        // Where palette changes and pointer moves are watched; none: the application.
        QObject* events = nullptr;
    };

    AppStateManager(ProviderContainer& ref, AppController& controller, AppLifecycle& lifecycle);
    AppStateManager(ProviderContainer& ref, AppController& controller, AppLifecycle& lifecycle,
                    Dependencies dependencies);
    ~AppStateManager() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void lifecycleChanged(AppLifecycleState state);
    void resumeRender() const;

    ProviderContainer& _ref;
    AppController& _controller;
    Dependencies _dependencies;
    std::vector<Subscription> _subscriptions;
};

} // namespace nuvora
