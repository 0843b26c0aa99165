/*
 * Implements a list that is pulled down to refresh and up to load more. Mouse and wheel events,
 * caught by an event filter on the view's viewport, change one number, the pull offset, which
 * moves the header and the view together. When a pull ends, settle compares the offset with the
 * header or footer height, may ask the controller for a refresh or a load, and starts a spring.
 * The controller holds the state and signals its changes; the list answers by updating the
 * indicators and holding the header open or closing it. The footer scrolls with the rows, in room
 * the view adds to its range.
 */
#include "widgets/refresh_list.h"

#include "widgets/theme.h"
#include "widgets/units.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace nuvora {

// ---------------------------------------------------------------------------
// RefreshController

RefreshController::RefreshController(QObject* parent)
    : QObject(parent) {}

bool RefreshController::requestRefresh() {
    if (isBusy())
        return false;
    // The state is set before the signal, so a slot that calls refreshCompleted straight away
    // finds a refresh to end.
    setHeader(HeaderState::refreshing);
    emit refreshRequested();
    return true;
}

bool RefreshController::requestLoad() {
    if (isBusy() || _footer != FooterState::idle)
        return false;
    setFooter(FooterState::loading);
    emit loadRequested();
    return true;
}

void RefreshController::refreshCompleted() {
    // An answer that comes when no refresh runs is dropped, so it cannot reset a pull in progress.
    if (_header == HeaderState::refreshing)
        setHeader(HeaderState::idle);
}

void RefreshController::loadComplete() {
    if (_footer == FooterState::loading)
        setFooter(FooterState::idle);
}

void RefreshController::loadNoData() {
    // Accepted from any state, so a refresh that already returned everything can close the footer
    // without a load.
    setFooter(FooterState::noMoreData);
}

void RefreshController::resetNoData() {
    if (_footer == FooterState::noMoreData)
        setFooter(FooterState::idle);
}

void RefreshController::setPullState(HeaderState state) {
    // The refreshing state can be entered only through requestRefresh, so it is never set without
    // its signal.
    if (_header == HeaderState::refreshing || state == HeaderState::refreshing)
        return;
    setHeader(state);
}

void RefreshController::setHeader(HeaderState state) {
    if (_header == state)
        return;
    _header = state;
    emit headerStateChanged(state);
}

void RefreshController::setFooter(FooterState state) {
    if (_footer == state)
        return;
    _footer = state;
    emit footerStateChanged(state);
}

// ---------------------------------------------------------------------------
// Indicators

// A text with a turning ring beside it while busy; takes no mouse events so
// drags over it reach the rows.
class RefreshIndicator final : public QWidget {
public:
    explicit RefreshIndicator(QWidget* parent)
        : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        _turn.setInterval(16);
        connect(&_turn, &QTimer::timeout, this, [this] {
            // 8 degrees every 16 ms makes a full turn in 45 ticks, about 0.72 s.
            _angle = (_angle + 8) % 360;
            update();
        });
    }

    void set(const QString& text, bool busy) {
        if (text == _text && busy == _busy)
            return;
        _text = text;
        _busy = busy;
        if (busy)
            _turn.start();
        else
            _turn.stop();
        update();
    }
    const QString& text() const { return _text; }
    bool busy() const { return _busy; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (_text.isEmpty() && !_busy)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Units& u = units();
        const QFont font = u.font(14);
        const int textWidth = _text.isEmpty() ? 0 : QFontMetrics(font).horizontalAdvance(_text);
        const double ring = u.r(18);
        const double gap = _text.isEmpty() ? 0 : u.w(8);
        // Ring, gap and text are centred as one group: with 18, 8 and 100 pixels in a width of
        // 326, the ring starts at 100 and the text at 126.
        const double total = (_busy ? ring + gap : 0) + textWidth;
        double x = (width() - total) / 2;
        if (_busy) {
            const QRectF box(x, (height() - ring) / 2, ring, ring);
            QPen pen(QColor::fromRgb(theme::brandBlue), std::max(1.0, u.r(2)));
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            const double inset = pen.widthF() / 2;
            // Qt counts arc angles in sixteenths of a degree, anticlockwise, so the negative start
            // makes the three-quarter ring turn clockwise. The inset of half a pen keeps the
            // stroke inside the box.
            painter.drawArc(box.adjusted(inset, inset, -inset, -inset), -_angle * 16, 270 * 16);
            x += ring + gap;
        }
        if (!_text.isEmpty()) {
            painter.setFont(font);
            painter.setPen(QColor::fromRgb(theme::role::onSurfaceVariant));
            painter.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, _text);
        }
    }

private:
    QString _text;
    bool _busy = false;
    int _angle = 0;
    QTimer _turn;
};

// ---------------------------------------------------------------------------
// The view: scrolls per pixel, keeps room for the footer after the last row
// and draws the empty text.

class RefreshListView final : public QListView {
public:
    explicit RefreshListView(RefreshList* list)
        : QListView(list)
        , _list(list) {
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFrameShape(QFrame::NoFrame);
        setSelectionMode(QAbstractItemView::NoSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setDragEnabled(false);
        // The view sets its range in more places than updateGeometries; the
        // footer's room is put back after each.
        connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { fitRange(); });
    }

    QString emptyText;

    // Lays out the scroll range and the footer again (the footer's room changed).
    void relayout() { updateGeometries(); }

    // Where the footer starts in viewport coordinates: right after the rows.
    int footerTop() const { return contentsSize().height() - verticalOffset(); }

    void placeFooter() {
        RefreshIndicator* footer = _list->_footer;
        // The list creates the view before the footer, so a layout in between finds none.
        if (!footer)
            return;
        const bool shown = _list->footerShown();
        if (shown)
            footer->setGeometry(0, footerTop(), viewport()->width(), _list->footerPx());
        footer->setVisible(shown);
    }

private:
    // The footer's room extends the scrolled area.
    void fitRange() {
        const int extra = _list->footerShown() ? _list->footerPx() : 0;
        // With rows of 500, a footer of 60 and a viewport of 400 the maximum is 160; scrolled
        // there, footerTop gives 340 and the footer fills the last 60 pixels. When rows and footer
        // fit, the maximum is 0 and the list is at its top and its bottom at once.
        const int maximum = std::max(0, contentsSize().height() + extra - viewport()->height());
        // setRange signals rangeChanged, which runs fitRange again; the second pass finds the
        // range right and goes no deeper.
        if (verticalScrollBar()->minimum() != 0 || verticalScrollBar()->maximum() != maximum)
            verticalScrollBar()->setRange(0, maximum);
        placeFooter();
    }

protected:
    void updateGeometries() override {
        QListView::updateGeometries();
        fitRange();
    }

    void scrollContentsBy(int dx, int dy) override {
        QListView::scrollContentsBy(dx, dy);
        placeFooter();
    }

    void paintEvent(QPaintEvent* event) override {
        QListView::paintEvent(event);
        if (emptyText.isEmpty() || (model() && model()->rowCount(rootIndex()) > 0))
            return;
        QPainter painter(viewport());
        painter.setFont(units().font(14));
        painter.setPen(QColor::fromRgb(theme::role::onSurfaceVariant));
        painter.drawText(viewport()->rect(), Qt::AlignCenter | Qt::TextWordWrap, emptyText);
    }

private:
    RefreshList* _list;
};

// ---------------------------------------------------------------------------
// RefreshList

namespace {
// A drag pulls the indicators at half the pointer's speed.
constexpr double dragResistance = 0.5;
// The wheel's pull at the top: two notches reach the header's height, so a
// fast scroll that lands on the top does not refresh by itself.
constexpr int notchesToRefresh = 2;
// A wheel step that leaves the pull short of a refresh restarts this wait; settle runs once the
// wheel has been quiet that long.
constexpr auto wheelRestTime = std::chrono::milliseconds(200);
} // namespace

RefreshList::RefreshList(RefreshController* controller, QWidget* parent)
    : QWidget(parent)
    , _controller(controller ? controller : new RefreshController(this)) {
    setFocusPolicy(Qt::StrongFocus);
    _header = new RefreshIndicator(this);
    _view = new RefreshListView(this);
    // A child of the viewport, so it is clipped with the rows and moves with the view when pulled.
    _footer = new RefreshIndicator(_view->viewport());
    _view->viewport()->installEventFilter(this);
    _view->installEventFilter(this);
    setFocusProxy(_view);

    _wheelRest.setSingleShot(true);
    _wheelRest.setInterval(wheelRestTime);
    connect(&_wheelRest, &QTimer::timeout, this, [this] {
        // While the button is down the offset belongs to the mouse.
        if (!_pressed)
            settle();
    });
    _springTimer.setInterval(8);
    connect(&_springTimer, &QTimer::timeout, this, &RefreshList::stepSpring);

    connect(_controller, &RefreshController::headerStateChanged, this, &RefreshList::onHeaderState);
    connect(_controller, &RefreshController::footerStateChanged, this, &RefreshList::onFooterState);
    connect(&units(), &Units::changed, this, [this] {
        placeChildren();
        _view->doItemsLayout();
    });
    updateIndicators();
    placeChildren();
}

RefreshList::~RefreshList() = default;

QListView* RefreshList::view() const {
    return _view;
}

void RefreshList::setModel(QAbstractItemModel* model) {
    _view->setModel(model);
}

void RefreshList::setRefreshEnabled(bool enabled) {
    _refreshEnabled = enabled;
    // Disabling closes an open pull, but a running refresh keeps its header until the screen
    // reports the end.
    if (!enabled && _offset > 0 && _controller &&
        _controller->headerState() != RefreshController::HeaderState::refreshing)
        springTo(0);
}

void RefreshList::setLoadEnabled(bool enabled) {
    if (_loadEnabled == enabled)
        return;
    _loadEnabled = enabled;
    updateIndicators();
}

void RefreshList::setTexts(const RefreshTexts& texts) {
    _texts = texts;
    updateIndicators();
}

void RefreshList::setEmptyText(const QString& text) {
    _view->emptyText = text;
    _view->viewport()->update();
}

void RefreshList::setHeaderHeight(double units) {
    _headerUnits = units;
    placeChildren();
}

void RefreshList::setFooterHeight(double units) {
    _footerUnits = units;
    updateIndicators();
}

void RefreshList::setFooterAlwaysShown(bool shown) {
    if (_footerAlwaysShown == shown)
        return;
    _footerAlwaysShown = shown;
    updateIndicators();
}

QRect RefreshList::footerGeometry() const {
    if (!_footer->isVisibleTo(_view))
        return {};
    return QRect(_footer->mapTo(this, QPoint(0, 0)), _footer->size());
}

int RefreshList::headerPx() const {
    // At least one pixel, so the threshold lies above the resting offset of 0 whatever the scale.
    return std::max(1, units().px(_headerUnits));
}

int RefreshList::footerPx() const {
    return std::max(1, units().px(_footerUnits));
}

bool RefreshList::footerShown() const {
    // With loading disabled the footer is hidden in every state, noMoreData included.
    return _controller && _loadEnabled &&
           (_footerAlwaysShown || _controller->footerState() != RefreshController::FooterState::idle);
}

bool RefreshList::atTop() const {
    return _view->verticalScrollBar()->value() <= _view->verticalScrollBar()->minimum();
}

bool RefreshList::atBottom() const {
    return _view->verticalScrollBar()->value() >= _view->verticalScrollBar()->maximum();
}

void RefreshList::setOffset(double offset) {
    if (offset == _offset)
        return;
    _offset = offset;
    placeChildren();
}

void RefreshList::placeChildren() {
    // With a header of 60 and an offset of 40 the header starts at -20, showing its lower 40
    // pixels, and the rows start at 40. The view keeps its full height, so pulling does not change
    // its layout.
    const int offset = static_cast<int>(std::lround(_offset));
    _header->setGeometry(0, offset - headerPx(), width(), headerPx());
    _header->setVisible(offset > 0);
    _view->setGeometry(0, offset, width(), height());
}

void RefreshList::updateIndicators() {
    using Header = RefreshController::HeaderState;
    using Footer = RefreshController::FooterState;
    if (!_controller)
        return;
    switch (_controller->headerState()) {
    case Header::idle:
    case Header::pulling:
        _header->set(_texts.pulling, false);
        break;
    case Header::armed:
        _header->set(_texts.armed, false);
        break;
    case Header::refreshing:
        _header->set(_texts.refreshing, true);
        break;
    }
    switch (_controller->footerState()) {
    case Footer::idle:
        _footer->set(_texts.footerIdle, false);
        break;
    case Footer::loading:
        _footer->set(_texts.loading, true);
        break;
    case Footer::noMoreData:
        _footer->set(_texts.noMoreData, false);
        break;
    }
    // The footer's room may have changed.
    _view->relayout();
}

void RefreshList::onHeaderState(RefreshController::HeaderState state) {
    updateIndicators();
    if (state == RefreshController::HeaderState::refreshing) {
        // Also for a refresh the screen starts itself: hold the header open.
        if (!_dragging && _offset < headerPx())
            springTo(headerPx());
    } else if (state == RefreshController::HeaderState::idle && !_dragging && !_wheelRest.isActive()) {
        // A drag or a wheel pull still under way is left alone; settle closes it when it ends.
        springTo(0);
    }
}

void RefreshList::onFooterState(RefreshController::FooterState) {
    updateIndicators();
}

void RefreshList::startRefresh() {
    if (!_refreshEnabled || !_controller)
        return;
    // Scrolls only if the refresh was accepted; F5 during a running fetch leaves the rows where
    // they are.
    if (_controller->requestRefresh())
        _view->scrollToTop();
}

void RefreshList::settle() {
    using Header = RefreshController::HeaderState;
    if (!_controller)
        return;
    if (_offset > 0) {
        if (_controller->headerState() == Header::refreshing) {
            springTo(headerPx());
            return;
        }
        // With a header of 60, a release at 70 refreshes and springs back to 60, while one at 40
        // closes. A request refused because a load is running also falls through and closes.
        if (_refreshEnabled && _offset >= headerPx() && _controller->requestRefresh()) {
            springTo(headerPx());
            return;
        }
        _controller->setPullState(Header::idle);
        springTo(0);
    } else if (_offset < 0) {
        // The footer needs no holding open, since it has its own room in the scroll range; the
        // rows return to 0 whether or not the load was accepted.
        if (_loadEnabled && -_offset >= footerPx())
            _controller->requestLoad();
        springTo(0);
    }
}

void RefreshList::springTo(double target) {
    _springTarget = target;
    if (std::abs(_offset - target) < 0.5 && std::abs(_velocity) < 1) {
        setOffset(target);
        _springTimer.stop();
        return;
    }
    // A spring already moving keeps its speed and clock and just gets the new target; one starting
    // from rest must not inherit the speed of a spring that a press cut short.
    if (!_springTimer.isActive()) {
        _velocity = 0;
        _springClock.start();
        _springTimer.start();
    }
}

void RefreshList::stepSpring() {
    // Semi-implicit Euler in small steps: stable for the spring's stiffness.
    double elapsed = std::min(_springClock.restart() / 1000.0, 0.05);
    double x = _offset;
    constexpr double step = 0.002;
    while (elapsed > 0) {
        // From an offset of 60 at rest with the default spring and target 0, the first 2 ms step
        // gives a speed of about -44 and an offset of 59.91. An 8 ms tick takes four such steps; a
        // late tick is cut to 50 ms, so a stall does not make the rows jump.
        const double dt = std::min(step, elapsed);
        const double accel =
            (-_spring.stiffness * (x - _springTarget) - _spring.damping * _velocity) / _spring.mass;
        _velocity += accel * dt;
        x += _velocity * dt;
        elapsed -= dt;
    }
    if (std::abs(x - _springTarget) < 0.5 && std::abs(_velocity) < 10) {
        // Landing exactly on the target matters: tests such as _offset > 0 decide whether mouse
        // and wheel pull or scroll.
        x = _springTarget;
        _velocity = 0;
        _springTimer.stop();
    }
    setOffset(x);
}

bool RefreshList::eventFilter(QObject* watched, QEvent* event) {
    using Header = RefreshController::HeaderState;
    if (!_controller)
        return false; // a screen's controller went first: the list is inert
    if (watched == _view && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F5 && key->modifiers() == Qt::NoModifier) {
            startRefresh();
            return true;
        }
        return false;
    }
    if (watched != _view->viewport())
        return false;

    QScrollBar* bar = _view->verticalScrollBar();
    // With a header of 60, an offset of 59 is pulling and 60 is armed.
    const auto pullState = [this] {
        if (_offset > 0)
            _controller->setPullState(_offset >= headerPx() ? Header::armed : Header::pulling);
        else
            _controller->setPullState(Header::idle);
    };

    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            _pressed = true;
            _dragging = false;
            _pressPos = _lastPos = mouse->position().toPoint();
            _springTimer.stop();
        }
        return false; // the rows see the press
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!_pressed || !(mouse->buttons() & Qt::LeftButton))
            return false;
        const QPoint pos = mouse->position().toPoint();
        if (!_dragging) {
            // With a drag distance of 10, moving 6 across and 3 down is still a click; such small
            // moves are kept from the view.
            if ((pos - _pressPos).manhattanLength() < QApplication::startDragDistance())
                return true;
            _dragging = true;
            // Counting from the press keeps the distance covered below the threshold in the first
            // step.
            _lastPos = _pressPos;
        }
        const int dy = pos.y() - _lastPos.y();
        _lastPos = pos;
        // The rows follow the pointer; past an edge the pull takes over.
        if (_offset > 0 || (dy > 0 && atTop() && _refreshEnabled)) {
            // A move of 20 pulls 10 pixels. Clamping at 0 ends the pull there, so one step never
            // crosses from the header's side to the footer's.
            setOffset(std::max(0.0, _offset + dy * dragResistance));
            pullState();
        } else if (_offset < 0 || (dy < 0 && atBottom() && _loadEnabled)) {
            setOffset(std::min(0.0, _offset + dy * dragResistance));
        } else {
            bar->setValue(bar->value() - dy);
        }
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !_pressed)
            return false;
        _pressed = false;
        if (!_dragging)
            return false; // a click
        // Cleared before settle, because the refresh it may start runs onHeaderState, which leaves
        // the offset alone during a drag.
        _dragging = false;
        settle();
        return true;
    }
    case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Pixel deltas are used as they come. Otherwise a notch is 120 angle units, so with a
        // header of 60 it pulls 120 * 60 / 240 = 30 pixels.
        const double dy = !wheel->pixelDelta().isNull()
                              ? wheel->pixelDelta().y()
                              : wheel->angleDelta().y() * headerPx() / (120.0 * notchesToRefresh);
        const bool refreshing = _controller->headerState() == Header::refreshing;
        if (dy > 0 && (_offset > 0 || atTop()) && _refreshEnabled && !refreshing) {
            setOffset(std::min(_offset + dy, headerPx() * 1.5));
            pullState();
            _springTimer.stop();
            // The wheel has no release, so reaching the header's height settles at once; short of
            // it, the rest timer springs the pull back after a pause.
            if (_offset >= headerPx()) {
                _wheelRest.stop();
                settle();
            } else {
                _wheelRest.start();
            }
            return true;
        }
        if (dy < 0 && _offset > 0 && !refreshing) {
            // Turning back closes the pull before the rows scroll: from 20, a step of -30 stops at
            // 0 and the rest is dropped.
            setOffset(std::max(0.0, _offset + dy));
            pullState();
            _wheelRest.start();
            return true;
        }
        if (dy < 0 && atBottom() && _loadEnabled) {
            // No pull is needed here, and the event is consumed even if the controller refuses the
            // load.
            _controller->requestLoad();
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

void RefreshList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeChildren();
}

void RefreshList::keyPressEvent(QKeyEvent* event) {
    // Reached when the key comes to the list itself; with the focus on the view, the event filter
    // handles it.
    if (event->key() == Qt::Key_F5 && event->modifiers() == Qt::NoModifier) {
        startRefresh();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace nuvora
