/*
 * Slides a content panel in from the bottom or left edge and dims what lies behind it. One number,
 * _progress, runs from 0 (out of view) to 1 (at rest), and setProgress() derives the panel's
 * position and the barrier's strength from it. The entry and leaving animations, drags, resizes
 * and unit changes all go through that method, so any of them can take over from another midway.
 * present() ties the steps together: create, take the answer, show, then enter.
 */
#include "widgets/panel_layer.h"

#include "widgets/overlay_host.h"
#include "widgets/units.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace nuvora {

namespace {
// Milliseconds for the full travel; animateTo() shortens them to the distance left.
constexpr int enterTime = 250;
constexpr int leaveTime = 200;
constexpr double flingVelocity = 700; // pixels per second towards the edge
} // namespace

PanelLayer::PanelLayer(QWidget* content, Settings settings)
    : _settings(settings)
    , _panel(new QWidget(this))
    , _animation(new QVariantAnimation(this)) {
    auto* layout = new QVBoxLayout(_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout reparents the content to the panel, so it is destroyed together with the layer.
    layout->addWidget(content);
    _panel->setAutoFillBackground(true);
    // Presses on the panel that its children leave (labels, empty space) start a drag.
    _panel->installEventFilter(this);
    connect(_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setProgress(value.toDouble()); });
}

void PanelLayer::enter() {
    setProgress(0);
    animateTo(1, enterTime);
}

// Dismisses even when `dismissible` is false, since that setting governs only presses on the
// barrier. The attempt counts as taken, so it goes no further.
bool PanelLayer::handleBack() {
    finish(std::nullopt);
    return true;
}

QRect PanelLayer::panelRect() const {
    const Units& u = units();
    if (_settings.edge == Edge::left) {
        const int w = std::min(width(), u.px(_settings.drawerWidth));
        return QRect(0, 0, w, height());
    }
    const int maxHeight = int(height() * _settings.maxHeightFraction);
    int h = _panel->layout()->sizeHint().height();
    if (_panel->layout()->hasHeightForWidth())
        h = _panel->layout()->heightForWidth(width());
    // The upper bound is kept at 1 or more because std::clamp needs ordered bounds, even on a
    // canvas with no height yet. With the default fraction, a canvas 800 high limits the sheet to
    // 450.
    h = std::clamp(h, 1, std::max(1, maxHeight));
    return QRect(0, height() - h, width(), h);
}

void PanelLayer::leave() {
    // Forgets a drag under way, so later moves and the release cannot pull the panel back.
    _dragStart.reset();
    // Clears the old connections before making the progress one again. Deletion is tied to the
    // finished signal only here, so the end of an entry or a spring-back does not destroy the
    // layer.
    _animation->disconnect(this);
    connect(_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setProgress(value.toDouble()); });
    connect(_animation, &QAbstractAnimation::finished, this, &QObject::deleteLater);
    animateTo(0, leaveTime);
}

void PanelLayer::unitsChanged() {
    setProgress(_progress);
}

void PanelLayer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor barrier = _settings.barrier;
    // Scales the configured alpha: 138 at half progress paints as about 69.
    barrier.setAlphaF(float(barrier.alphaF() * _progress));
    painter.fillRect(rect(), barrier);
}

void PanelLayer::resizeEvent(QResizeEvent*) {
    setProgress(_progress);
}

void PanelLayer::mousePressEvent(QMouseEvent* event) {
    // Accepted whether or not it dismisses, so that the press does not travel on to the canvas.
    // Presses the panel let through also arrive here, hence the geometry test.
    event->accept();
    if (_settings.dismissible && !_panel->geometry().contains(event->position().toPoint()))
        finish(std::nullopt);
}

void PanelLayer::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

bool PanelLayer::eventFilter(QObject* watched, QEvent* event) {
    // The content's size hint moved (it re-laid out, at new units or with new
    // rows): the sheet takes its new height. The panel's layout has handled
    // the request before filters see it.
    if (watched == _panel && event->type() == QEvent::LayoutRequest) {
        setProgress(_progress);
        return false;
    }
    if (watched != _panel || !_settings.enableDrag || isClosing())
        return ModalLayer::eventFilter(watched, event);
    const bool bottom = _settings.edge == Edge::bottom;
    // In the layer's own frame, which stays put while the panel follows the pointer.
    auto along = [this, bottom](const QMouseEvent* e) {
        const QPointF at = _panel->mapTo(this, e->position());
        // Grows towards the closing edge for both kinds: down for a sheet, left for a drawer. The
        // drag code below therefore needs no further case.
        return bottom ? at.y() : -at.x();
    };
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton)
            break;
        // Catches a panel that is still moving; the drag continues from the progress it had
        // reached.
        _animation->stop();
        _dragStart = along(e);
        _dragStartProgress = _progress;
        _dragClock.start();
        _lastPos = *_dragStart;
        _lastAt = 0;
        _velocity = 0;
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!_dragStart)
            break;
        const double pos = along(e);
        const qint64 now = _dragClock.elapsed();
        // Two moves within the same millisecond keep the previous velocity, which avoids dividing
        // by zero. Moving 12 pixels in 16 ms gives 750, enough for a fling.
        if (now > _lastAt)
            _velocity = (pos - _lastPos) * 1000.0 / double(now - _lastAt);
        _lastPos = pos;
        _lastAt = now;
        // Dragging away from the edge counts as no offset. From rest, 100 pixels on a sheet 400
        // high gives a progress of 0.75.
        const double offset = std::max(0.0, pos - *_dragStart);
        setProgress(std::clamp(_dragStartProgress - offset / extent(), 0.0, 1.0));
        return true;
    }
    case QEvent::MouseButtonRelease: {
        if (!_dragStart)
            break;
        _dragStart.reset();
        if (_velocity > flingVelocity || _progress < 0.5)
            finish(std::nullopt);
        else
            animateTo(1, enterTime);
        return true;
    }
    default:
        break;
    }
    return ModalLayer::eventFilter(watched, event);
}

void PanelLayer::setProgress(double progress) {
    _progress = progress;
    QRect box = panelRect();
    // The distance pushed past the edge: at progress 0.75 a sheet 400 high sits 100 pixels lower
    // than at rest.
    const int hidden =
        int(std::lround((1 - progress) * (_settings.edge == Edge::bottom ? box.height() : box.width())));
    if (_settings.edge == Edge::bottom)
        box.translate(0, hidden);
    else
        box.translate(-hidden, 0);
    _panel->setGeometry(box);
    update();
}

void PanelLayer::animateTo(double progress, int duration) {
    _animation->stop();
    _animation->setStartValue(_progress);
    _animation->setEndValue(progress);
    // From 0.5 back to 1 an entry takes 125 ms instead of 250. At least 1 ms remains when there is
    // no distance to cover.
    _animation->setDuration(std::max(1, int(duration * std::abs(progress - _progress))));
    _animation->setEasingCurve(QEasingCurve::OutCubic);
    _animation->start();
}

double PanelLayer::extent() const {
    // Measures the resting box, which does not shift with the drag, and never returns less than 1
    // because eventFilter() divides by it.
    const QRect box = panelRect();
    return std::max(1, _settings.edge == Edge::bottom ? box.height() : box.width());
}

QCoro::Task<std::optional<QVariant>> PanelLayer::present(OverlayHost* host, QWidget* content,
                                                         Settings settings) {
    auto* layer = new PanelLayer(content, settings);
    // The answer is taken before the layer is shown, so it exists before any input can close the
    // panel.
    QCoro::Task<std::optional<QVariant>> answer = layer->answer();
    host->show(layer);
    // Follows show(), which gives the layer the canvas's size that the slide is measured against.
    layer->enter();
    return answer;
}

} // namespace nuvora
