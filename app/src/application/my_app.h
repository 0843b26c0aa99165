#pragma once

// The composition root: the one application controller, the window with its
// header and the fitted design canvas (pages, overlays, notices), the tray,
// the manager wrappers and the two periodic refreshes. Made once the start-up
// steps are done, it lives until the process ends.
#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QWidget;

namespace nuvora {

class AccountUserSide;
class AppController;
class ClashCore;
class Clock;
class ProviderContainer;
class Router;
class UrlOpener;

class MyApp final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MyApp)

public:
    static constexpr int groupRefreshSeconds = 20;
    static constexpr int profileRefreshSeconds = 1200;

    // Each empty one gets the process-wide or desktop default.
    struct Dependencies {
        Clock* clock = nullptr;
        std::function<bool()> trayAvailable;
        // Where links leave the client (only web and mail links pass).
        UrlOpener* urlOpener = nullptr;
        AccountUserSide* accountUser = nullptr;
        std::function<ClashCore&()> core;
    };

    // Builds the root view inside `window` (the runner's top-level window,
    // which must outlive this object) and registers the controller, the dialog
    // host and the message host with the global state.
    MyApp(ProviderContainer& ref, QWidget* window);
    MyApp(ProviderContainer& ref, QWidget* window, Dependencies dependencies);
    ~MyApp() override;

    AppController& controller() const;
    Router* router() const;
    // The design canvas: the pages and the overlays over them.
    QWidget* canvas() const;

    // Once the event loop has turned: the controller's start-up, then the
    // deep-link listener; `started` follows.
    void start();

    // The shutdown when the root goes (the run ends without the controller's
    // own exit): the deep-link listener and both refreshes stop, the engine
    // goes, then the settings are saved and the controller's exit ends the
    // process. Runs once; the end of the event loop starts it.
    QCoro::Task<> dispose();

signals:
    void started();

protected:
    // The system's locale changed: the preferred locale is loaded again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Parts;

    void armGroupRefresh();
    void armProfileRefresh();

    std::unique_ptr<Parts> _parts;
};

} // namespace nuvora
