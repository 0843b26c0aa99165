#pragma once

#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

namespace nuvora {

// Fits the design canvas into the area it is given: the largest box of the
// design's aspect, centred on the page background. The box sets the units'
// factor unrounded; the canvas widget takes the box rounded to whole pixels.
class CanvasFrame final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CanvasFrame)

public:
    explicit CanvasFrame(QWidget* parent = nullptr);

    // The canvas box inside an area of `size`, in the area's coordinates.
    static QRectF canvasBox(QSizeF size);

    // The widget drawn in the box (the frame takes it).
    void setCanvas(QWidget* canvas);
    QWidget* canvas() const { return _canvas; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();

    QPointer<QWidget> _canvas;
};

} // namespace nuvora
