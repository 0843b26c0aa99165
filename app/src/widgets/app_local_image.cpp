/*
 * Shows a built-in image as a widget. sizeHint turns the requested design size, or the image's own
 * size, into pixels for the layout, and paintEvent then fits the image into whatever box the
 * widget was given. A new size asks for layout and repaint, a new fit or tint only for a repaint.
 * Mouse events pass through until setOnTap supplies an action, which a left press and release then
 * run.
 */
#include "widgets/app_local_image.h"

#include "widgets/images.h"
#include "widgets/units.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

namespace nuvora {

AppLocalImage::AppLocalImage(QString name, QWidget* parent)
    : QWidget(parent)
    , _name(std::move(name)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(_name);
    // The size hint depends on the current units, so the layout must ask for it again when they
    // change.
    connect(&units(), &Units::changed, this, [this] {
        updateGeometry();
        update();
    });
}

void AppLocalImage::setFit(std::optional<ImageFit> fit) {
    _fit = fit;
    update();
}

void AppLocalImage::setImageSize(std::optional<double> width, std::optional<double> height) {
    _width = width;
    _height = height;
    updateGeometry();
    update();
}

void AppLocalImage::setTint(std::optional<QColor> tint) {
    _tint = std::move(tint);
    update();
}

void AppLocalImage::setOnTap(std::function<void()> onTap) {
    _onTap = std::move(onTap);
    setAttribute(Qt::WA_TransparentForMouseEvents, !_onTap);
    setCursor(_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// A file 96 pixels wide at a scale of 1.5 gives 96 / 2 * 1.5 = 72.
QSizeF AppLocalImage::naturalSize() const {
    // The files are rendered at twice their largest shown design size.
    const QSizeF pixels = localImages().image(_name).size().toSizeF() / 2.0;
    return pixels * units().scale();
}

QSize AppLocalImage::sizeHint() const {
    const Units& u = units();
    const QSizeF natural = naturalSize();
    // An image without height counts as square, which avoids a division by zero. With a natural
    // size of 40 x 20 the aspect is 2, so a width of 30 alone gives a height of 15.
    const double aspect = natural.height() > 0 ? natural.width() / natural.height() : 1.0;
    double width = natural.width(), height = natural.height();
    if (_width && _height) {
        width = u.w(*_width);
        height = u.h(*_height);
    } else if (_width) {
        width = u.w(*_width);
        height = width / aspect;
    } else if (_height) {
        height = u.h(*_height);
        width = height * aspect;
    }
    return QSize(int(std::lround(width)), int(std::lround(height)));
}

void AppLocalImage::paintEvent(QPaintEvent*) {
    const QImage source = localImages().image(_name);
    if (source.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Without a fit the image fills its box when both sides are given, else it
    // keeps its aspect inside the box.
    const ImageFit fit = _fit.value_or(_width && _height ? ImageFit::fill : ImageFit::contain);
    const QSizeF natural = naturalSize();
    const auto [part, target] = fittedRects(fit, natural, QSizeF(size()));
    if (target.isEmpty())
        return;
    // `part` is in the natural size's coordinates; the file holds more pixels.
    const double k = source.width() / natural.width();
    // With 96 file pixels for a natural width of 48, k is 2 and a part starting at x = 10 is cut
    // at x = 20.
    const QRectF cut(part.x() * k, part.y() * k, part.width() * k, part.height() * k);
    const qreal ratio = devicePixelRatioF();
    // Scaled to device pixels to stay sharp: a target 24 wide at ratio 2 becomes 48 pixels. The
    // minimum of 1 x 1 keeps a tiny target from rounding to an empty image.
    QImage scaled = source.copy(cut.toAlignedRect())
                        .scaled((target.size() * ratio).toSize().expandedTo(QSize(1, 1)),
                                Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (_tint) {
        QPainter tint(&scaled);
        // SourceIn weights the tint by the alpha already there, so transparent pixels stay
        // transparent; this needs the alpha format chosen above.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(scaled.rect(), *_tint);
    }
    scaled.setDevicePixelRatio(ratio);
    painter.setClipRect(rect());
    painter.drawImage(target, scaled);
}

void AppLocalImage::mousePressEvent(QMouseEvent* event) {
    if (!_onTap || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Accepting the press makes Qt send the matching release here, even when the pointer has left
    // the widget.
    _pressed = true;
    event->accept();
}

void AppLocalImage::mouseReleaseEvent(QMouseEvent* event) {
    if (!_onTap || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    // The mark is cleared on each left release, inside or not, so a press dragged out and released
    // there runs nothing and leaves nothing behind.
    if (std::exchange(_pressed, false) && rect().contains(event->position().toPoint())) {
        const std::function<void()> onTap = _onTap; // it may delete this image
        onTap();
    }
}

} // namespace nuvora
