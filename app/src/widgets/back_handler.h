#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace nuvora {

class OverlayHost;
class Router;

// Turns Esc, Alt+Left and the mouse back button inside the canvas's window into
// back attempts. An attempt goes to the top-most modal layer first (a
// dismissible dialog, a sheet or a drawer closes; a dialog that cannot be
// dismissed keeps it); only without one is the top page's pop scope asked. On
// the first page it does nothing.
class BackHandler final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BackHandler)

public:
    // Lives as a child of `canvas`; either collaborator may be null.
    BackHandler(QWidget* canvas, Router* router, OverlayHost* overlays);
    ~BackHandler() override;

    // One back attempt, as the keys give it (an app bar's back calls this too).
    void back();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _canvas;
    QPointer<Router> _router;
    QPointer<OverlayHost> _overlays;
};

} // namespace nuvora
