#pragma once

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

namespace nuvora {

class ImageCacheManager;

// How an image fills its box; the box's centre is always the image's.
enum class ImageFit {
    fill,      // stretched to the box, aspect lost
    contain,   // as large as fits inside, aspect kept
    cover,     // the whole box covered, the overflow cut off
    fitWidth,  // the box's width, height cut or left empty
    fitHeight, // the box's height, width cut or left empty
    none,      // natural size, cut to the box
    scaleDown, // natural size, shrunk as `contain` when larger than the box
};

// The part of an `imageSize` image drawn and where it lands in a `box` at the
// origin, for `fit`, both centred.
std::pair<QRectF, QRectF> fittedRects(ImageFit fit, QSizeF imageSize, QSizeF box);

// Bytes of a download received so far and the expected total (none: unknown).
struct ImageLoadProgress {
    qint64 received = 0;
    std::optional<qint64> total;
};

// A network image shown from the image cache: centred, at scale 1, smooth
// scaling, appearing at once. Without a width or height the image's own size
// is the size hint.
class NetworkImageWidget : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkImageWidget)

public:
    // Called with this widget, an empty box as the child and the progress; the
    // view it returns is shown until the image is. The image cache delivers in
    // one chunk, so it is called once, with received equal to the total.
    using ProgressBuilder = std::function<QWidget*(QWidget* context, QWidget* child, ImageLoadProgress)>;
    // Called with this widget and the failure; the view replaces the image.
    using ErrorBuilder = std::function<QWidget*(QWidget* context, const QString& error)>;

    enum class Phase { loading, shown, failed };

    // `width` and `height` in logical pixels; `fit` none: scale down. `cache`
    // none: the process-wide image cache.
    explicit NetworkImageWidget(QString url, std::optional<double> width = std::nullopt,
                                std::optional<double> height = std::nullopt,
                                std::optional<ImageFit> fit = std::nullopt,
                                ProgressBuilder progressBuilder = {}, ErrorBuilder errorBuilder = {},
                                QWidget* parent = nullptr, ImageCacheManager* cache = nullptr);
    ~NetworkImageWidget() override;

    QString url() const { return _url; }
    Phase phase() const { return _phase; }
    QImage image() const { return _image; }
    QString errorText() const { return _error; }
    // The view the progress or error builder made, when one is shown.
    QWidget* shownView() const { return _view; }

    QSize sizeHint() const override;

signals:
    // The image is shown, or the error view is: loading is over.
    void settled();

protected:
    void paintEvent(QPaintEvent* event) override;
    // Whether the image is clipped to the oval inscribed in the widget.
    void setOvalClip(bool clip) { _ovalClip = clip; }

private:
    friend struct NetworkImageLoad;
    void showProgress(ImageLoadProgress progress);
    void showImage(QImage image);
    void showError(const QString& error);
    void setView(QWidget* view);

    QString _url;
    std::optional<double> _width;
    std::optional<double> _height;
    ImageFit _fit;
    ProgressBuilder _progressBuilder;
    ErrorBuilder _errorBuilder;
    Phase _phase = Phase::loading;
    QImage _image;
    QString _error;
    QPointer<QWidget> _view;
    bool _ovalClip = false;
};

// A server node's round flag: the image covering a circle of `diameter`
// (default 32 radius units); a white disc when there is no image.
class NetworkRoundFlag final : public NetworkImageWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkRoundFlag)

public:
    explicit NetworkRoundFlag(QString url, std::optional<double> diameter = std::nullopt,
                              QWidget* parent = nullptr, ImageCacheManager* cache = nullptr);
    ~NetworkRoundFlag() override;

    double diameter() const { return _diameter; }

private:
    double _diameter;
};

} // namespace nuvora
