/*
 * Gives a frameless window its own title bar and resize borders. WindowHeaderContainer stacks a
 * WindowHeader over the content and lays ResizeGrip widgets along the sides and corners. Header
 * and grips act on the window through a shared WindowHost; they try the window system's own move
 * or resize first and follow the pointer themselves when that is refused. Header and container
 * also listen to the host's events, so icons and grips keep up with a window maximised from
 * elsewhere. The host must outlive them, since their destructors unregister from it.
 */
#include "widgets/window_header.h"

#include "async/future.h"
#include "controller/app_controller.h"
#include "widgets/images.h"
#include "widgets/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

namespace nuvora {

namespace {

constexpr int buttonSize = 40;
constexpr int iconSize = 20;

// One side or corner of the frameless window that resizes it.
class ResizeGrip final : public QWidget {
public:
    ResizeGrip(WindowHost& host, Qt::Edges edges, QWidget* parent)
        : QWidget(parent)
        , _host(host)
        , _edges(edges) {
        // The grip paints nothing and asks for no background, so what lies beneath it stays
        // visible.
        setAttribute(Qt::WA_NoSystemBackground);
        const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
        const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
        if (horizontal && vertical) {
            // Top left and bottom right lie on the falling diagonal and share one cursor; the
            // other two corners take the rising one.
            const bool falling =
                edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge);
            setCursor(falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
        } else {
            setCursor(horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
        }
    }

    Qt::Edges edges() const { return _edges; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton)
            return;
        QWindow* handle = window()->windowHandle();
        // When startSystemResize() returns true the window system runs the drag. If it refuses, or
        // there is no window handle yet, _manual makes mouseMoveEvent do the resizing.
        _manual = !(handle && handle->startSystemResize(_edges));
        _pressPointer = event->globalPosition().toPoint();
        _pressGeometry = QRect(_host.position(), _host.size());
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!_manual || !(event->buttons() & Qt::LeftButton))
            return;
        // Measured in global coordinates, because the grip moves along with the window and local
        // positions would shift under the pointer. Each step starts again from the geometry at the
        // press, so a step held at the minimum size leaves no error behind for the next.
        const QPoint delta = event->globalPosition().toPoint() - _pressPointer;
        QRect next = _pressGeometry;
        if (_edges & Qt::LeftEdge)
            next.setLeft(next.left() + delta.x());
        if (_edges & Qt::RightEdge)
            next.setRight(next.right() + delta.x());
        if (_edges & Qt::TopEdge)
            next.setTop(next.top() + delta.y());
        if (_edges & Qt::BottomEdge)
            next.setBottom(next.bottom() + delta.y());
        // The minimum size holds the far edge: a left or top edge stops there.
        const QSize least = window()->minimumSize();
        if (next.width() < least.width()) {
            if (_edges & Qt::LeftEdge)
                next.setLeft(next.right() - least.width() + 1);
            else
                next.setWidth(least.width());
        }
        if (next.height() < least.height()) {
            if (_edges & Qt::TopEdge)
                next.setTop(next.bottom() - least.height() + 1);
            else
                next.setHeight(least.height());
        }
        _host.move(next.topLeft());
        _host.resize(next.size());
    }
    void mouseReleaseEvent(QMouseEvent*) override { _manual = false; }

private:
    WindowHost& _host;
    Qt::Edges _edges;
    bool _manual = false;
    QPoint _pressPointer;
    QRect _pressGeometry;
};

} // namespace

WindowHeader::WindowHeader(WindowHost& host, std::function<void()> onClose, const QString& title,
                           QWidget* parent)
    : QWidget(parent)
    , _host(host)
    , _onClose(std::move(onClose)) {
    setObjectName(QStringLiteral("windowHeader"));
    setFixedHeight(kHeaderHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 0, 0);
    row->setSpacing(0);
    _title = new QLabel(title, this);
    _title->setObjectName(QStringLiteral("title"));
    // Presses on the title start a move like the rest of the bar.
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(_title, 0, Qt::AlignVCenter | Qt::AlignLeft);
    row->addStretch(1);
    const auto button = [this, row](const QString& name) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setAutoRaise(true);
        b->setFixedSize(buttonSize, buttonSize);
        b->setIconSize(QSize(iconSize, iconSize));
        // Clicking a header button leaves the keyboard focus where it was in the content.
        b->setFocusPolicy(Qt::NoFocus);
        row->addWidget(b);
        return b;
    };
    // The lambda appends to the row, so the order of these calls is the order of the buttons in
    // it.
    _pin = button(QStringLiteral("pin"));
    _minimize = button(QStringLiteral("minimize"));
    _maximize = button(QStringLiteral("maximize"));
    _close = button(QStringLiteral("close"));
    showIcon(_pin, image::tkPinOutline);
    showIcon(_minimize, image::tkMinimize);
    showIcon(_maximize, image::tkMaximize);
    showIcon(_close, image::tkClose);
    connect(_pin, &QToolButton::clicked, this, [this] { togglePin(); });
    connect(_minimize, &QToolButton::clicked, this, [this] { _host.minimize(); });
    connect(_maximize, &QToolButton::clicked, this, [this] { toggleMaximize(); });
    connect(_close, &QToolButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a header made without a callback ignores the
        // button.
        if (_onClose)
            _onClose();
    });
    // The window may already be maximised or pinned when the header is built, so the first state
    // is read from the host.
    setMaximized(_host.isMaximized());
    setPinned(_host.isAlwaysOnTop());
    _host.addListener(this);
}

WindowHeader::~WindowHeader() {
    // Without this the host would keep a pointer to a destroyed listener and call it on the next
    // event.
    _host.removeListener(this);
}

void WindowHeader::toggleMaximize() {
    if (_host.isMaximized())
        _host.unmaximize();
    else
        _host.maximize();
    // The host is asked again after the request, so the icon follows the state it reports and not
    // the one that was wished for.
    setMaximized(_host.isMaximized());
}

void WindowHeader::togglePin() {
    _host.setAlwaysOnTop(!_host.isAlwaysOnTop());
    setPinned(_host.isAlwaysOnTop());
}

void WindowHeader::onWindowEvent(WindowEvent event) {
    // The window system may maximise or restore the window by itself.
    if (event == WindowEvent::maximised || event == WindowEvent::unmaximised)
        setMaximized(_host.isMaximized());
}

void WindowHeader::setMaximized(bool maximized) {
    showIcon(_maximize, maximized ? image::tkRestore : image::tkMaximize);
    // A click and the window event that follows it can both report the same change; this check
    // keeps the second from emitting the signal again.
    if (_maximized == maximized)
        return;
    _maximized = maximized;
    emit maximizedChanged(maximized);
}

void WindowHeader::setPinned(bool pinned) {
    showIcon(_pin, pinned ? image::tkPin : image::tkPinOutline);
    if (_pinned == pinned)
        return;
    _pinned = pinned;
    emit pinnedChanged(pinned);
}

void WindowHeader::showIcon(QToolButton* button, const char* image) {
    const QString name = QString::fromLatin1(image);
    // The button remembers its image name in a property, so repeated calls with the same state
    // skip loading the pixmap.
    if (button->property("image").toString() == name)
        return;
    button->setProperty("image", name);
    button->setIcon(QIcon(localImages().pixmap(name, QSize(iconSize, iconSize), 2.0)));
}

void WindowHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), opacity15(QColor::fromRgba(theme::role::secondary)));
}

void WindowHeader::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    // A press only records where the pointer and the window were; moving starts in mouseMoveEvent
    // once the pointer has gone far enough.
    _pressed = true;
    _manualMove = false;
    _pressPointer = event->globalPosition().toPoint();
    _pressWindow = _host.position();
}

void WindowHeader::mouseMoveEvent(QMouseEvent* event) {
    if (!_pressed || !(event->buttons() & Qt::LeftButton))
        return;
    const QPoint pointer = event->globalPosition().toPoint();
    if (!_manualMove) {
        // Only a pan moves the window, so a double click still reaches us.
        if ((pointer - _pressPointer).manhattanLength() < QApplication::startDragDistance())
            return;
        if (_host.startDragging()) {
            // The window system now owns the drag and the release may not reach this widget, so
            // the press is forgotten here and later moves are ignored.
            _pressed = false;
            return;
        }
        _manualMove = true;
    }
    // The window's start plus the pointer's travel: pressed at (500, 20) with the window at (100,
    // 10), a pointer at (530, 25) puts the window at (130, 15).
    _host.move(_pressWindow + pointer - _pressPointer);
}

void WindowHeader::mouseReleaseEvent(QMouseEvent*) {
    _pressed = false;
    _manualMove = false;
}

void WindowHeader::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    // Qt sends the double click in place of a second press, so with _pressed false, moving the
    // button while it is still held does not drag the window that was just toggled.
    _pressed = false;
    _manualMove = false;
    toggleMaximize();
}

WindowHeaderContainer::WindowHeaderContainer(WindowHost& host, QWidget* content,
                                             std::function<void()> onClose, const QString& title,
                                             QWidget* parent)
    : QWidget(parent)
    , _host(host)
    , _content(content) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _header = new WindowHeader(host, std::move(onClose), title, this);
    column->addWidget(_header);
    column->addWidget(_content, 1);
    for (const Qt::Edges edges :
         {Qt::Edges(Qt::LeftEdge), Qt::Edges(Qt::RightEdge), Qt::Edges(Qt::TopEdge),
          Qt::Edges(Qt::BottomEdge), Qt::LeftEdge | Qt::TopEdge, Qt::RightEdge | Qt::TopEdge,
          Qt::LeftEdge | Qt::BottomEdge, Qt::RightEdge | Qt::BottomEdge}) {
        // The grips are children outside the column layout, so their geometry comes from
        // placeEdges() alone.
        auto* grip = new ResizeGrip(host, edges, this);
        grip->setObjectName(QStringLiteral("resizeEdge"));
        _edges << grip;
    }
    placeEdges();
    _host.addListener(this);
}

WindowHeaderContainer::~WindowHeaderContainer() {
    _host.removeListener(this);
}

void WindowHeaderContainer::onWindowEvent(WindowEvent event) {
    // Maximising and restoring decide whether the grips are shown at all, so a change of state
    // needs this even apart from the resize.
    if (event == WindowEvent::maximised || event == WindowEvent::unmaximised)
        placeEdges();
}

void WindowHeaderContainer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeEdges();
}

void WindowHeaderContainer::placeEdges() {
    const int e = resizeEdge;
    const int w = width();
    const int h = height();
    // A window that fills its display has no edge to drag.
    const bool shown = !_host.isMaximized() && !_host.isFullScreen();
    for (QWidget* widget : std::as_const(_edges)) {
        widget->setVisible(shown);
        const Qt::Edges edges = static_cast<ResizeGrip*>(widget)->edges();
        // Side grips stop short of the corners so that the two do not overlap. Taking e as 6 in a
        // 400 x 600 window, the top grip starts at x = 6 and is 388 x 6, while the bottom right
        // corner is 6 x 6 at (394, 594).
        const int x = edges & Qt::LeftEdge ? 0 : edges & Qt::RightEdge ? w - e : e;
        const int y = edges & Qt::TopEdge ? 0 : edges & Qt::BottomEdge ? h - e : e;
        const int gw = edges & (Qt::LeftEdge | Qt::RightEdge) ? e : w - 2 * e;
        const int gh = edges & (Qt::TopEdge | Qt::BottomEdge) ? e : h - 2 * e;
        widget->setGeometry(x, y, gw, gh);
        // The content reaches the window's border and would take the presses there if the grips
        // were not on top.
        widget->raise();
    }
}

std::function<void()> backOrExit(AppController& controller) {
    // The controller is captured by reference, so it must outlive the returned function. The
    // result of handleBackOrExit() goes to detached() and the caller gets nothing back.
    return [&controller] { detached(controller.handleBackOrExit()); };
}

} // namespace nuvora
