/*
 * Draws short-lived message boxes over the canvas. ToastHelper builds a ToastLayer from a kind, a
 * text and a lifetime and passes it to the overlay host; from then on the layer runs itself. Its
 * constructor starts the fade-in and a one-shot timer, and either the timer or a caller ends in
 * dismiss(), which fades the box out and deletes the layer. The animations write _opacity and
 * _angle, and paintEvent reads them. SafeToastFuture holds a guarded pointer, so it may outlive
 * the layer it closes.
 */
#include "widgets/toast.h"

#include "widgets/images.h"
#include "widgets/units.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>

namespace nuvora {

namespace {

enum class ToastKind { success, loading, plain };

// One toast: a box centred over the canvas that fades in, stays for its time
// and fades out. Only the loading toast takes clicks.
class ToastLayer final : public OverlayLayer {
public:
    ToastLayer(ToastKind kind, QString text, Qt::Alignment textAlign, std::chrono::milliseconds duration)
        : OverlayLayer(Kind::toast)
        , _kind(kind)
        , _text(std::move(text))
        , _textAlign(textAlign) {
        setAttribute(Qt::WA_TransparentForMouseEvents, kind != ToastKind::loading);
        _fade = new QVariantAnimation(this);
        _fade->setDuration(int(fadeTime().count()));
        connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            _opacity = value.toDouble();
            update();
        });
        _fade->setStartValue(0.0);
        _fade->setEndValue(1.0);
        _fade->start();
        // The lifetime counts from construction and includes the fade-in: a plain toast of 2000 ms
        // with a 250 ms fade stands at full opacity for about 1750 ms, then takes another 250 ms
        // to vanish.
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &ToastLayer::dismiss);
        timer->start(duration);
        if (kind == ToastKind::loading) {
            _spin = new QVariantAnimation(this);
            _spin->setStartValue(0.0);
            _spin->setEndValue(360.0);
            _spin->setDuration(1000);
            // The spin loops without end and dismiss() does not stop it, so the ring keeps turning
            // while it fades out. 0 and 360 degrees draw the same picture, so the restart does not
            // show.
            _spin->setLoopCount(-1);
            connect(_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
                _angle = value.toDouble();
                update();
            });
            _spin->start();
        }
    }

    // The timer and outside callers may both come here. The isClosing() check lets only the first
    // of them start the fade-out, so a second call cannot restart it.
    void dismiss() {
        if (isClosing())
            return;
        markClosing();
        _fade->stop();
        // Starting from the opacity reached so far avoids a flash: a toast dismissed halfway
        // through its fade-in goes from 0.5 down to 0.
        _fade->setStartValue(_opacity);
        _fade->setEndValue(0.0);
        // Connected only now because the same animation also runs the fade-in; an earlier
        // connection would delete the toast as soon as it was fully shown.
        connect(_fade, &QAbstractAnimation::finished, this, &QObject::deleteLater);
        _fade->start();
    }

protected:
    // Every box is measured at paint time; the cached icon has the old size.
    void unitsChanged() override {
        _icon = QPixmap();
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(_opacity);
        const Units& u = units();
        switch (_kind) {
        case ToastKind::success: {
            const double pad = u.w(20), gap = u.h(16), icon = u.w(56);
            const QFont font = u.font(14);
            const QRect text = textRect(font, pad);
            // The wider of icon and text sets the width: at scale 1 a text 30 px wide gives 56 + 2
            // * 20 = 96. The explicit double lets max compare the icon's double with the text's
            // int.
            const double boxW = std::max<double>(icon, text.width()) + 2 * pad;
            const double boxH = icon + gap + text.height() + 2 * pad;
            const QRectF box = centred(boxW, boxH);
            fillBox(painter, box, ToastHelper::successColor, u.r(12));
            const QRectF iconBox(box.center().x() - icon / 2, box.top() + pad, icon, icon);
            // Loaded on the first paint and kept, so the fade's repaints reuse it; unitsChanged()
            // clears it to force a load at the new size.
            if (_icon.isNull())
                _icon =
                    localImages().pixmap(image::iconSuccess, iconBox.size().toSize(), devicePixelRatioF());
            painter.drawPixmap(iconBox, _icon, QRectF(_icon.rect()));
            painter.setPen(Qt::white);
            painter.setFont(font);
            const QRectF textBox(box.left() + pad, iconBox.bottom() + gap, boxW - 2 * pad, text.height());
            painter.drawText(textBox, int(_textAlign | Qt::AlignVCenter) | Qt::TextWordWrap, _text);
            break;
        }
        case ToastKind::loading: {
            const double pad = u.w(20), ring = u.w(36), stroke = u.w(4);
            const QRectF box = centred(ring + 2 * pad, ring + 2 * pad);
            fillBox(painter, box, ToastHelper::loadingColor, u.r(10));
            QPen pen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap);
            painter.setPen(pen);
            // The pen is centred on the arc's path, so the rectangle shrinks by half the stroke on
            // each side to keep the ring's outer edge at `pad`. At scale 1 a ring of 36 with
            // stroke 4 has a path 32 across.
            const QRectF arc =
                box.adjusted(pad + stroke / 2, pad + stroke / 2, -pad - stroke / 2, -pad - stroke / 2);
            // drawArc counts in sixteenths of a degree, counter-clockwise, so the negated angle
            // turns the ring clockwise: at 90 degrees the start is -1440. The span of 270 * 16
            // leaves a quarter open.
            painter.drawArc(arc, int(-_angle * 16), 270 * 16);
            break;
        }
        case ToastKind::plain: {
            const double padX = u.w(16), padY = u.h(10);
            const QFont font = u.font(15);
            const QRect text = textRect(font, padX);
            const QRectF box = centred(text.width() + 2 * padX, text.height() + 2 * padY);
            fillBox(painter, box, ToastHelper::plainColor, u.r(10));
            painter.setPen(Qt::white);
            painter.setFont(font);
            painter.drawText(box.adjusted(padX, padY, -padX, -padY), Qt::AlignCenter | Qt::TextWordWrap,
                             _text);
            break;
        }
        }
    }
    // Accepting mouse events stops Qt from passing them on to the parent widget, which is how the
    // loading toast holds back clicks and scrolling.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }

private:
    // The constructor calls this as well, which works because _kind is already set by the
    // initialiser list.
    std::chrono::milliseconds fadeTime() const {
        return _kind == ToastKind::plain ? ToastHelper::plainFade : ToastHelper::loadingFade;
    }
    QRect textRect(const QFont& font, double pad) const {
        // Text wraps within the layer's width less both paddings and 40 design units: at scale 1,
        // 375 wide with a pad of 20, that is 375 - 40 - 40 = 295. The max keeps the width positive
        // on a very narrow layer, and the large height leaves room for many lines.
        const int maxWidth = std::max(1, int(width() - 2 * pad - units().w(40)));
        return QFontMetrics(font).boundingRect(QRect(0, 0, maxWidth, 100000), Qt::TextWordWrap, _text);
    }
    QRectF centred(double w, double h) const {
        QRectF box(0, 0, w, h);
        box.moveCenter(QRectF(rect()).center());
        return box;
    }
    static void fillBox(QPainter& painter, const QRectF& box, QRgb color, double radius) {
        QPainterPath path;
        path.addRoundedRect(box, radius, radius);
        painter.fillPath(path, QColor::fromRgba(color));
    }
    const ToastKind _kind;
    const QString _text;
    const Qt::Alignment _textAlign;
    QVariantAnimation* _fade = nullptr;
    QVariantAnimation* _spin = nullptr;
    QPixmap _icon;
    double _opacity = 0;
    double _angle = 0;
};

} // namespace

void SafeToastFuture::dismiss() const {
    // A null pointer passes through both casts and the call does nothing. The second cast is a
    // dynamic_cast because ToastLayer has no Q_OBJECT macro for qobject_cast to rely on.
    if (auto* layer = dynamic_cast<ToastLayer*>(qobject_cast<OverlayLayer*>(_layer.data())))
        layer->dismiss();
}

bool SafeToastFuture::isShown() const {
    auto* layer = qobject_cast<OverlayLayer*>(_layer.data());
    // This turns false when the fade-out starts, while the toast can still be seen.
    return layer && !layer->isClosing();
}

ToastHelper::ToastHelper(OverlayHost* host, QObject* parent)
    : QObject(parent)
    , _host(host) {}

// Unlike toast(), this leaves the toasts already shown in place.
void ToastHelper::successToast(const QString& text, Qt::Alignment textAlign) {
    if (!_host)
        return;
    _host->show(new ToastLayer(ToastKind::success, text, textAlign, successDuration));
}

SafeToastFuture ToastHelper::showManualLoading(std::chrono::milliseconds duration) {
    // Without a host the caller still gets a usable object: an empty future, whose dismiss() does
    // nothing.
    if (!_host)
        return SafeToastFuture();
    auto* layer = new ToastLayer(ToastKind::loading, QString(), Qt::AlignCenter, duration);
    _host->show(layer);
    return SafeToastFuture(layer);
}

void ToastHelper::toast(const QString& text) {
    if (!_host)
        return;
    // This has to come before show(), or the new toast would be dismissed along with the old ones.
    // The old ones fade out while the new one fades in.
    dismissAll();
    _host->show(new ToastLayer(ToastKind::plain, text, Qt::AlignCenter, plainDuration));
}

void ToastHelper::dismissAll() {
    if (!_host)
        return;
    for (OverlayLayer* layer : _host->layers(OverlayLayer::Kind::toast))
        if (auto* toast = dynamic_cast<ToastLayer*>(layer))
            toast->dismiss();
}

} // namespace nuvora
