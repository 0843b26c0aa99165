#include "widgets/back_handler.h"

#include "async/future.h"
#include "widgets/overlay_host.h"
#include "widgets/router.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

namespace nuvora {

namespace {

bool isBackKey(const QKeyEvent* event) {
    if (event->isAutoRepeat())
        return false;
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    return (event->key() == Qt::Key_Escape && mods == Qt::NoModifier) ||
           (event->key() == Qt::Key_Left && mods == Qt::AltModifier) || event->key() == Qt::Key_Back;
}

// A focused widget that has its own use for the key (a search field's Esc)
// claims it the way it claims keys from shortcuts: by accepting the override.
bool claimedBy(QWidget* widget, const QKeyEvent* event) {
    QKeyEvent probe(QEvent::ShortcutOverride, event->key(), event->modifiers());
    probe.ignore();
    QCoreApplication::sendEvent(widget, &probe);
    return probe.isAccepted();
}

} // namespace

BackHandler::BackHandler(QWidget* canvas, Router* router, OverlayHost* overlays)
    : QObject(canvas)
    , _canvas(canvas)
    , _router(router)
    , _overlays(overlays) {
    // Application-wide, so the keys arrive whichever widget of the canvas has focus.
    qApp->installEventFilter(this);
}

BackHandler::~BackHandler() {
    qApp->removeEventFilter(this);
}

void BackHandler::back() {
    if (_overlays && _overlays->handleBack())
        return;
    if (_router)
        detached(_router->maybePop());
}

bool BackHandler::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::MouseButtonPress)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != _canvas->window())
        return false;
    if (type == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!isBackKey(key) || claimedBy(widget, key))
            return false;
    } else if (static_cast<QMouseEvent*>(event)->button() != Qt::BackButton) {
        return false;
    }
    back();
    return true;
}

} // namespace nuvora
