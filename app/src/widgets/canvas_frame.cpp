/*
 * Keeps one canvas widget centred in the frame and feeds the unrounded box size to the shared
 * units on each placement, whether a resize or a new canvas caused it.
 */
#include "widgets/canvas_frame.h"

#include "widgets/theme.h"
#include "widgets/units.h"

#include <QPainter>

namespace nuvora {

CanvasFrame::CanvasFrame(QWidget* parent)
    : QWidget(parent) {}

QRectF CanvasFrame::canvasBox(QSizeF size) {
    const QSizeF box = Units::fit(size);
    if (box.isEmpty())
        return {};
    // A 400 x 800 box in a 1000 x 800 area starts at x 300, y 0.
    return {(size.width() - box.width()) / 2, (size.height() - box.height()) / 2, box.width(), box.height()};
}

void CanvasFrame::setCanvas(QWidget* canvas) {
    // Without this return, setting the current canvas again would delete it and then use it.
    if (_canvas == canvas)
        return;
    delete _canvas;
    _canvas = canvas;
    if (_canvas) {
        _canvas->setParent(this);
        _canvas->show();
        place();
    }
}

void CanvasFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void CanvasFrame::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), QColor::fromRgba(theme::background));
}

void CanvasFrame::place() {
    const QRectF box = canvasBox(size());
    if (box.isEmpty())
        return;
    // The factor first, so the canvas lays out once at its new size.
    units().setCanvasBox(box.size());
    if (_canvas)
        _canvas->setGeometry(box.toRect());
}

} // namespace nuvora
