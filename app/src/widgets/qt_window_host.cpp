/*
 * Drives a top-level widget through plain commands and tells registered listeners what happens to
 * it. Window flags change through setFlag, and setState applies the state bits worked out by the
 * methods that call it; both leave the widget alone when nothing would change. An event filter on
 * the widget turns its Qt events into WindowEvent values, which tell passes on. Once the widget is
 * destroyed its pointer reads as null, so commands do nothing and queries return empty values or
 * false. Two small classes at the end read the screens afresh on each call and gate a root
 * widget's painting.
 */
#include "widgets/qt_window_host.h"

#include "widgets/after_next_paint.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <algorithm>

namespace nuvora {

QtWindowHost::QtWindowHost(QWidget* window, QObject* parent)
    : QObject(parent)
    , _window(window) {
    _window->installEventFilter(this);
}

QtWindowHost::~QtWindowHost() {
    if (_window)
        _window->removeEventFilter(this);
}

void QtWindowHost::show() {
    if (!_window)
        return;
    // Qt keeps the minimised bit across show(), so it is cleared first; otherwise the window would
    // come back still minimised.
    if (_window->isMinimized())
        setState(_window->windowState() & ~Qt::WindowMinimized);
    _window->show();
}

void QtWindowHost::hide() {
    if (_window)
        _window->hide();
}

void QtWindowHost::focus() {
    if (!_window)
        return;
    _window->raise();
    _window->activateWindow();
}

void QtWindowHost::setTitle(const QString& title) {
    if (_window)
        _window->setWindowTitle(title);
}

void QtWindowHost::setTitleBarHidden(bool hidden) {
    setFlag(Qt::FramelessWindowHint, hidden);
}

QPoint QtWindowHost::position() const {
    // pos() includes the window frame while size() below leaves it out, so the two do not describe
    // one rectangle.
    return _window ? _window->pos() : QPoint();
}

void QtWindowHost::move(QPoint topLeft) {
    if (_window)
        _window->move(topLeft);
}

QSize QtWindowHost::size() const {
    return _window ? _window->size() : QSize();
}

void QtWindowHost::resize(QSize size) {
    if (_window)
        _window->resize(size);
}

void QtWindowHost::setMinimumSize(QSize size) {
    if (_window)
        _window->setMinimumSize(size);
}

bool QtWindowHost::isVisible() const {
    return _window && _window->isVisible();
}

bool QtWindowHost::isMinimized() const {
    return _window && _window->isMinimized();
}

bool QtWindowHost::isMaximized() const {
    return _window && _window->isMaximized();
}

bool QtWindowHost::isFullScreen() const {
    return _window && _window->isFullScreen();
}

void QtWindowHost::minimize() {
    if (_window)
        _window->showMinimized();
}

void QtWindowHost::maximize() {
    // The minimised bit goes too, or a minimised window would stay out of sight while marked
    // maximised.
    if (_window)
        setState((_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
}

void QtWindowHost::unmaximize() {
    if (_window && _window->isMaximized())
        setState(_window->windowState() & ~Qt::WindowMaximized);
}

void QtWindowHost::restore() {
    // Only the minimised bit is cleared: a window that was maximised before comes back maximised.
    if (_window && _window->isMinimized())
        setState(_window->windowState() & ~Qt::WindowMinimized);
}

void QtWindowHost::setFullScreen(bool fullScreen) {
    if (!_window)
        return;
    setState(fullScreen ? _window->windowState() | Qt::WindowFullScreen
                        : _window->windowState() & ~Qt::WindowFullScreen);
}

bool QtWindowHost::isAlwaysOnTop() const {
    return _window && _window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

void QtWindowHost::setAlwaysOnTop(bool onTop) {
    setFlag(Qt::WindowStaysOnTopHint, onTop);
}

bool QtWindowHost::startDragging() {
    // The native handle is null until the window has been created; the drag is then refused with
    // false, as it is when the platform cannot do it.
    QWindow* handle = _window ? _window->windowHandle() : nullptr;
    return handle && handle->startSystemMove();
}

void QtWindowHost::addListener(WindowListener* listener) {
    // A listener added twice is still told once per event. The pointers are not owned, so a
    // listener must be removed before it is destroyed.
    if (std::find(_listeners.begin(), _listeners.end(), listener) == _listeners.end())
        _listeners.push_back(listener);
}

void QtWindowHost::removeListener(WindowListener* listener) {
    std::erase(_listeners, listener);
}

bool QtWindowHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _window)
        return false;
    switch (event->type()) {
    case QEvent::Close:
        if (!_preventClose)
            return false;
        // Ignoring the event keeps the window open, and returning true keeps it from the widget's
        // own handler.
        event->ignore();
        tell(WindowEvent::closeRequested);
        return true;
    case QEvent::Move:
        tell(WindowEvent::moved);
        break;
    case QEvent::Resize:
        tell(WindowEvent::resized);
        break;
    case QEvent::WindowActivate:
        tell(WindowEvent::focused);
        break;
    case QEvent::WindowDeactivate:
        tell(WindowEvent::blurred);
        break;
    case QEvent::WindowStateChange: {
        // Comparing old and new state reports just the bits that flipped. Going from minimised to
        // maximised tells restored, then maximised; minimising a maximised window tells only
        // minimised, as the maximised bit stays set.
        const Qt::WindowStates before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
        const Qt::WindowStates now = _window->windowState();
        const auto changed = [&](Qt::WindowState state, bool on) {
            return before.testFlag(state) != on && now.testFlag(state) == on;
        };
        if (changed(Qt::WindowMinimized, true))
            tell(WindowEvent::minimised);
        if (changed(Qt::WindowMinimized, false))
            tell(WindowEvent::restored);
        if (changed(Qt::WindowMaximized, true))
            tell(WindowEvent::maximised);
        if (changed(Qt::WindowMaximized, false))
            tell(WindowEvent::unmaximised);
        break;
    }
    default:
        break;
    }
    return false;
}

void QtWindowHost::setState(Qt::WindowStates states) {
    if (_window && _window->windowState() != states)
        _window->setWindowState(states);
}

void QtWindowHost::setFlag(Qt::WindowType flag, bool on) {
    if (!_window || _window->windowFlags().testFlag(flag) == on)
        return;
    // Read before the change, because setWindowFlag hides the window; a window that was hidden
    // stays hidden.
    const bool shown = _window->isVisible();
    _window->setWindowFlag(flag, on);
    if (shown)
        _window->show();
}

void QtWindowHost::tell(WindowEvent event) {
    // A listener may remove itself while being told.
    const std::vector<WindowListener*> listeners = _listeners;
    for (WindowListener* listener : listeners) {
        // The copy keeps the loop valid, and this lookup skips a listener that an earlier one
        // removed and perhaps destroyed.
        if (std::find(_listeners.begin(), _listeners.end(), listener) != _listeners.end())
            listener->onWindowEvent(event);
    }
}

QList<Display> QtScreenList::displays() const {
    QList<Display> displays;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        Display display;
        display.size = screen->geometry().size();
        const QRect visible = screen->availableGeometry();
        // With an invalid work area both visible fields keep the defaults of Display.
        if (visible.isValid()) {
            display.visiblePosition = visible.topLeft();
            display.visibleSize = visible.size();
        }
        display.primary = screen == primary;
        displays << display;
    }
    return displays;
}

QPoint QtScreenList::pointer() const {
    return QCursor::pos();
}

void WidgetRenderSurface::setFramesEnabled(bool enabled) {
    // While updates are off, update() in requestFrame does nothing; turning them on again
    // schedules a repaint by itself.
    if (_root)
        _root->setUpdatesEnabled(enabled);
}

void WidgetRenderSurface::requestFrame() {
    if (_root)
        _root->update();
}

void WidgetRenderSurface::afterNextFrame(std::function<void()> fn) {
    afterNextPaint(_root, std::move(fn));
}

} // namespace nuvora
