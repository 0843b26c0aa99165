/*
 * Shows an image from a URL, with optional views for progress and failure. The constructor first
 * asks the cache for a decoded image in memory and otherwise starts a coroutine, which reports
 * back through showProgress, showImage or showError while the widget still exists. Those methods
 * move the phase on, swap the child view and, once the load ends, emit settled. Painting maps the
 * image into the widget by the chosen fit, and the round flag builds on this with a cover fit and
 * an oval cut.
 */
#include "widgets/network_image.h"

#include "async/future.h"
#include "widgets/image_cache.h"
#include "widgets/units.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cmath>
#include <exception>

namespace nuvora {

// Gives the part of the image to read and the part of the widget to draw it in, each centred in
// its whole. Either size being empty gives two empty rectangles, which also keeps the aspect
// divisions from dividing by zero.
std::pair<QRectF, QRectF> fittedRects(ImageFit fit, QSizeF input, QSizeF output) {
    QSizeF source = input;
    QSizeF destination = output;
    if (input.isEmpty() || output.isEmpty())
        return {QRectF(), QRectF()};
    const double inputAspect = input.width() / input.height();
    const double outputAspect = output.width() / output.height();
    switch (fit) {
    case ImageFit::fill:
        break;
    case ImageFit::contain:
        destination = input.scaled(output, Qt::KeepAspectRatio);
        break;
    case ImageFit::cover:
        // Crops the source to the output's aspect. A 200x100 image in a 50x50 widget has aspects 2
        // and 1, so the source is 100x100 starting at x = 50, and it fills the whole widget.
        if (outputAspect > inputAspect)
            source = QSizeF(input.width(), input.width() / outputAspect);
        else
            source = QSizeF(input.height() * outputAspect, input.height());
        break;
    case ImageFit::fitWidth:
        // The full width stays visible: too tall an image is cropped above and below, a flatter
        // one leaves bands. 200x100 in 50x50 draws at 50x25.
        if (outputAspect > inputAspect)
            source = QSizeF(input.width(), input.width() / outputAspect);
        else
            destination = QSizeF(output.width(), output.width() / inputAspect);
        break;
    case ImageFit::fitHeight:
        // The mirror of fitWidth: the full height stays visible, and the sides are cropped or left
        // blank.
        if (outputAspect > inputAspect)
            destination = QSizeF(output.height() * inputAspect, output.height());
        else
            source = QSizeF(input.height() * outputAspect, input.height());
        break;
    case ImageFit::none:
        // One image pixel per logical pixel, cropped around the centre where the image is larger
        // than the widget.
        source = QSizeF(std::min(input.width(), output.width()), std::min(input.height(), output.height()));
        destination = source;
        break;
    case ImageFit::scaleDown:
        // Like contain, but never enlarging: 20x20 in 50x50 stays 20x20 at (15, 15).
        destination = input;
        if (input.width() > output.width() || input.height() > output.height())
            destination = input.scaled(output, Qt::KeepAspectRatio);
        break;
    }
    const auto centred = [](QSizeF part, QSizeF whole) {
        return QRectF(QPointF((whole.width() - part.width()) / 2, (whole.height() - part.height()) / 2),
                      part);
    };
    return {centred(source, input), centred(destination, output)};
}

// The load of one widget; a free coroutine, since the widget may be gone at
// any await.
struct NetworkImageLoad {
    // The guarded pointer is taken by value and tested after the await and in the progress
    // callback, so a widget deleted meanwhile is left alone. The cache pointer has no such guard
    // and must outlive the load.
    static QCoro::Task<> run(QPointer<NetworkImageWidget> self, ImageCacheManager* cache, QString url,
                             bool reportProgress) {
        ImageProgress progress;
        if (reportProgress) {
            progress = [self](qint64 received, std::optional<qint64> total) {
                if (self)
                    self->showProgress(ImageLoadProgress{received, total});
            };
        }
        QString failure;
        try {
            QImage image = co_await cache->getImage(url, std::move(progress));
            if (!self)
                co_return;
            self->showImage(std::move(image));
            co_return;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (self)
            self->showError(failure);
    }
};

namespace {

int logicalPixels(double length) {
    // Rounds to the nearest whole pixel and turns negative lengths into 0.
    return std::max(0, int(std::lround(length)));
}

// The flag's stand-in: a white filled circle.
class WhiteDisc final : public QWidget {
public:
    explicit WhiteDisc(double diameter) {
        setFixedSize(logicalPixels(diameter), logicalPixels(diameter));
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(rect()));
    }
};

double flagDiameter(std::optional<double> diameter) {
    return diameter.value_or(units().r(32));
}

} // namespace

NetworkImageWidget::NetworkImageWidget(QString url, std::optional<double> width, std::optional<double> height,
                                       std::optional<ImageFit> fit, ProgressBuilder progressBuilder,
                                       ErrorBuilder errorBuilder, QWidget* parent, ImageCacheManager* cache)
    : QWidget(parent)
    , _url(std::move(url))
    , _width(width)
    , _height(height)
    , _fit(fit.value_or(ImageFit::scaleDown))
    , _progressBuilder(std::move(progressBuilder))
    , _errorBuilder(std::move(errorBuilder)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (_width)
        setFixedWidth(logicalPixels(*_width));
    if (_height)
        setFixedHeight(logicalPixels(*_height));
    ImageCacheManager* images = cache ? cache : &imageCacheManager();
    // A memory hit is shown from the first paint. No load starts and settled is not emitted, so
    // the owner cannot wait for that signal in this case.
    if (std::optional<QImage> shown = images->memoryImage(_url)) {
        _image = std::move(*shown);
        _phase = Phase::shown;
        return;
    }
    // Progress is only wired up when there is a builder to show it.
    detached(NetworkImageLoad::run(QPointer<NetworkImageWidget>(this), images, _url, bool(_progressBuilder)));
}

NetworkImageWidget::~NetworkImageWidget() = default;

QSize NetworkImageWidget::sizeHint() const {
    // Until an image is there the natural size is invalid, with sides of -1; the clamp at the end
    // turns those into 0.
    const QSizeF natural = _image.isNull() ? QSizeF() : QSizeF(_image.size());
    double w = _width.value_or(natural.width());
    double h = _height.value_or(natural.height());
    // One side given: the other follows the image's aspect.
    if (!natural.isEmpty() && _width && !_height)
        h = *_width * natural.height() / natural.width();
    // With only a width of 50 given, a 200x100 image gets the height 50 * 100 / 200 = 25; here the
    // same is done the other way round.
    if (!natural.isEmpty() && _height && !_width)
        w = *_height * natural.width() / natural.height();
    // While there is no image and no side is fixed, the progress or error view decides the size.
    if (_view && natural.isEmpty() && !_width && !_height)
        return _view->sizeHint();
    return QSize(logicalPixels(std::max(0.0, w)), logicalPixels(std::max(0.0, h)));
}

void NetworkImageWidget::setView(QWidget* view) {
    // The old view is deleted at once, so at most one is in the layout. Null just clears it.
    if (_view)
        delete _view.data();
    _view = view;
    if (view)
        static_cast<QVBoxLayout*>(layout())->addWidget(view, 0, Qt::AlignCenter);
    updateGeometry();
}

void NetworkImageWidget::showProgress(ImageLoadProgress progress) {
    // Progress that arrives after the load has ended must not cover its result.
    if (_phase != Phase::loading || !_progressBuilder)
        return;
    // The builder gets a hidden box that it may place inside its own view or return as the view. A
    // box still parented here and not returned was ignored, and is deleted so that it does not
    // linger.
    auto* child = new QWidget(this);
    child->hide();
    QWidget* view = _progressBuilder(this, child, progress);
    if (child->parent() == this && child != view)
        delete child; // the builder did not use the box
    setView(view);
}

void NetworkImageWidget::showImage(QImage image) {
    // Removes any progress view, since the image is painted by this widget and a child would lie
    // over it.
    setView(nullptr);
    _image = std::move(image);
    _phase = Phase::shown;
    updateGeometry();
    update();
    emit settled();
}

void NetworkImageWidget::showError(const QString& error) {
    _error = error;
    _image = QImage();
    _phase = Phase::failed;
    // Without an error builder the widget stays blank.
    setView(_errorBuilder ? _errorBuilder(this, error) : nullptr);
    update();
    emit settled();
}

void NetworkImageWidget::paintEvent(QPaintEvent*) {
    if (_phase != Phase::shown || _image.isNull())
        return;
    const auto [source, target] = fittedRects(_fit, QSizeF(_image.size()), QSizeF(size()));
    if (target.isEmpty())
        return;
    QPainter painter(this);
    if (!_ovalClip) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, _image, source);
        return;
    }
    // Clipping to a path is not antialiased: draw into a layer and cut its
    // oval out with a smooth edge instead.
    const qreal ratio = devicePixelRatioF();
    // The layer is made in device pixels to stay sharp: a 32x32 widget at ratio 1.5 gets 48x48,
    // while drawing continues in logical coordinates.
    QImage layer(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter inner(&layer);
        inner.setRenderHint(QPainter::Antialiasing);
        inner.setPen(Qt::NoPen);
        // Only the disc's opacity matters, since SourceIn replaces its colour with the image's.
        inner.setBrush(Qt::black);
        inner.drawEllipse(QRectF(rect()));
        // The image only where the disc is, its edge's coverage kept.
        inner.setCompositionMode(QPainter::CompositionMode_SourceIn);
        inner.setRenderHint(QPainter::SmoothPixmapTransform);
        inner.drawImage(target, _image, source);
    }
    // The inner painter has ended with its scope, so the layer is complete when it is drawn.
    painter.drawImage(QRectF(rect()), layer);
}

// The diameter is worked out anew for each base argument because _diameter is initialised only
// after the base class. A failed load shows a white disc of the same size.
NetworkRoundFlag::NetworkRoundFlag(QString url, std::optional<double> diameter, QWidget* parent,
                                   ImageCacheManager* cache)
    : NetworkImageWidget(
          std::move(url), flagDiameter(diameter), flagDiameter(diameter), ImageFit::cover, {},
          [side = flagDiameter(diameter)](QWidget*, const QString&) -> QWidget* {
              return new WhiteDisc(side);
          },
          parent, cache)
    , _diameter(flagDiameter(diameter)) {
    setOvalClip(true);
}

NetworkRoundFlag::~NetworkRoundFlag() = default;

} // namespace nuvora
