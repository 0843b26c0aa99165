/*
 * Builds and paints widgets whose measures are kept in design units and converted through units().
 * Each listens to Units::changed, so a new scale leads to fresh margins or size hints and a
 * repaint. The body puts its children in a scrolled column and paints its band underneath; the
 * button's event handlers set hover and press flags that its painting reads, and mouse and
 * keyboard meet in activate(). The text wrapper borrows a hidden widget's measuring and drawing
 * and recolours the result in an offscreen image.
 */
#include "widgets/gradient.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_helpers.h"
#include "widgets/texts.h"
#include "widgets/units.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace nuvora {

namespace {

// The locale chosen in the app wins; until there is one, Qt's default locale decides.
bool englishNow() {
    const std::optional<LocaleValue> locale = AppLocalizations::currentLocale();
    return locale ? isEnLocale(*locale) : isEnLocale(QLocale());
}

} // namespace

QLinearGradient brandGradient() {
    QLinearGradient gradient(0, 0, 1, 0);
    // Without object mode the end point (1, 0) would mean one pixel, not the full width of the
    // painted box.
    gradient.setCoordinateMode(QGradient::ObjectMode);
    gradient.setColorAt(0, QColor::fromRgba(theme::gradientStart));
    gradient.setColorAt(1, QColor::fromRgba(theme::gradientEnd));
    return gradient;
}

QLinearGradient withOpacity(QLinearGradient gradient, double opacity) {
    if (opacity >= 1.0)
        return gradient;
    // An opacity of 0.5 gives 127.5, rounded to 128; a negative one is clamped to 0. The result
    // replaces a stop's own alpha and is not multiplied with it.
    const int alpha = int(std::lround(std::clamp(opacity, 0.0, 1.0) * 255));
    QGradientStops stops = gradient.stops();
    for (QGradientStop& stop : stops)
        stop.second.setAlpha(alpha);
    // stops() returned a copy, so the changed list has to be set back.
    gradient.setStops(stops);
    return gradient;
}

// --- GradientBody

GradientBody::GradientBody(QList<QWidget*> children, QMarginsF inset, MainAxisAlignment mainAxis,
                           CrossAxisAlignment crossAxis, QWidget* parent)
    : QWidget(parent)
    , _scroll(new QScrollArea(this))
    , _column(new QWidget)
    , _layout(new QVBoxLayout(_column))
    , _inset(inset) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_scroll);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Resizable: the column is never shorter than the viewport, and grows past
    // it (scrolling) when its children and inset need more.
    _scroll->setWidgetResizable(true);
    // The view and its viewport stay unfilled, or they would cover the band painted by this
    // widget.
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setAutoFillBackground(false);
    _column->setObjectName(QStringLiteral("gradientBodyColumn"));
    _layout->setSpacing(0);

    // For stretch this stays empty, and a layout item without an alignment fills the whole width.
    Qt::Alignment cross;
    switch (crossAxis) {
    case CrossAxisAlignment::start:
        cross = Qt::AlignLeft;
        break;
    case CrossAxisAlignment::end:
        cross = Qt::AlignRight;
        break;
    case CrossAxisAlignment::center:
        cross = Qt::AlignHCenter;
        break;
    case CrossAxisAlignment::stretch:
        break;
    }
    // The free room of the column goes to stretches placed as the main-axis
    // alignment spreads it: before, after or between the children.
    const int count = int(children.size());
    // The weights decide how the free room is shared. With three children and 120 pixels free,
    // spaceAround adds 1, 2, 2, 1 and yields 20, 40, 40, 20; spaceEvenly adds four equal stretches
    // of 30; spaceBetween adds two of 60.
    const auto lead = [&] {
        switch (mainAxis) {
        case MainAxisAlignment::end:
        case MainAxisAlignment::center:
        case MainAxisAlignment::spaceAround:
        case MainAxisAlignment::spaceEvenly:
            _layout->addStretch(1);
            break;
        default:
            break;
        }
    };
    const auto between = [&] {
        switch (mainAxis) {
        case MainAxisAlignment::spaceBetween:
        case MainAxisAlignment::spaceEvenly:
            _layout->addStretch(1);
            break;
        case MainAxisAlignment::spaceAround:
            // Twice the outer weight, because the room beside one child meets the room beside the
            // next.
            _layout->addStretch(2);
            break;
        default:
            break;
        }
    };
    const auto trail = [&] {
        switch (mainAxis) {
        case MainAxisAlignment::start:
        case MainAxisAlignment::center:
        case MainAxisAlignment::spaceAround:
        case MainAxisAlignment::spaceEvenly:
            _layout->addStretch(1);
            break;
        case MainAxisAlignment::spaceBetween:
            // With fewer than two children there is no gap to take the free room, so it goes
            // below, and a lone child stays at the top.
            if (count < 2)
                _layout->addStretch(1);
            break;
        default:
            break;
        }
    };
    lead();
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            between();
        // The layout is already installed on the column, so adding a child here also makes the
        // column its parent and owner.
        _layout->addWidget(children[i], 0, cross);
    }
    trail();
    // The column was created without a parent; the scroll area takes ownership of it here. It
    // comes after the layout has been set and filled, as QScrollArea expects.
    _scroll->setWidget(_column);
    _column->setAutoFillBackground(false); // setWidget turns it on; the band shows through
    applyInset();
    connect(&units(), &Units::changed, this, [this] {
        applyInset();
        update();
    });
}

void GradientBody::applyInset() {
    const Units& u = units();
    _layout->setContentsMargins(u.px(_inset.left()), u.px(_inset.top()), u.px(_inset.right()),
                                u.px(_inset.bottom()));
}

// Painted on the outer widget, not on the column, so the band keeps its place while the content
// scrolls over it. The gradient runs in widget coordinates, from 0 to the scaled band height.
void GradientBody::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double band = units().h(bandHeight);
    QLinearGradient gradient(0, 0, 0, band);
    gradient.setColorAt(0, QColor::fromRgba(bandTop));
    gradient.setColorAt(1, QColor::fromRgba(bandBottom));
    painter.fillRect(QRectF(0, 0, width(), band), gradient);
}

// --- GradientButton

GradientButton::GradientButton(QString text, std::function<void()> onTap, QLinearGradient gradient,
                               QWidget* parent)
    : QWidget(parent)
    , _text(std::move(text))
    , _onTap(std::move(onTap))
    , _gradient(std::move(gradient)) {
    setAttribute(Qt::WA_Hover);
    setAccessibleName(_text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The action is fixed at construction, so this is decided once. Without one the button never
    // takes the focus policy that lets the keyboard reach it.
    if (_onTap) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    connect(&units(), &Units::changed, this, [this] {
        updateGeometry();
        update();
    });
}

// The radius does not enter sizeHint(), so a repaint is enough, unlike for the text style and the
// inset.
void GradientButton::setRadius(double radius) {
    _radius = radius;
    update();
}

void GradientButton::setTextStyle(std::optional<TextStyle> style) {
    _style = std::move(style);
    updateGeometry();
    update();
}

void GradientButton::setInset(QMarginsF inset) {
    _inset = inset;
    updateGeometry();
    update();
}

void GradientButton::setOpacity(double opacity) {
    _opacity = opacity;
    update();
}

// Worked out at each call, so sizeHint() and paintEvent() both use the language in force at that
// moment.
TextStyle GradientButton::textStyle() const {
    const TextStyle base{.size = englishNow() ? englishTextSize : otherTextSize,
                         .weight = textWeight,
                         .color = QColor(Qt::white),
                         .height = std::nullopt,
                         .letterSpacing = std::nullopt};
    return _style ? base.merged(*_style) : base;
}

QSize GradientButton::sizeHint() const {
    const Units& u = units();
    const TextStyle style = textStyle();
    const QFontMetricsF metrics(style.font());
    const double width = u.w(_inset.left()) + metrics.horizontalAdvance(_text) + u.w(_inset.right());
    const double height = u.h(_inset.top()) + style.lineHeightPx() + u.h(_inset.bottom());
    // Rounded up so that a fractional text width is not cut: 101.3 becomes 102.
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void GradientButton::paintEvent(QPaintEvent*) {
    const Units& u = units();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // This fades the text, too, whereas _opacity goes into the gradient's colours alone.
    if (!_onTap)
        painter.setOpacity(disabledOpacity);
    QPainterPath shape;
    // Limited to half the shorter side: a 120 by 40 button with a scaled radius of 28 gets 20,
    // which makes its ends half circles.
    const double radius = std::min(u.r(_radius), std::min(width(), height()) / 2.0);
    shape.addRoundedRect(QRectF(rect()), radius, radius);
    painter.setClipPath(shape);
    painter.fillPath(shape, withOpacity(_gradient, _opacity));
    if (_onTap && (_pressed || _hovered)) {
        // A light shade while pointed at, a darker one while held.
        painter.fillPath(shape, _pressed ? QColor(0, 0, 0, 31) : QColor(255, 255, 255, 20));
    }
    const TextStyle style = textStyle();
    painter.setFont(style.font());
    painter.setPen(style.color.value_or(Qt::white));
    const QRectF box = QRectF(rect()).marginsRemoved(
        QMarginsF(u.w(_inset.left()), u.h(_inset.top()), u.w(_inset.right()), u.h(_inset.bottom())));
    painter.drawText(box, Qt::AlignCenter, _text);
}

void GradientButton::mousePressEvent(QMouseEvent* event) {
    event->accept(); // a button without an action still keeps clicks from what lies beneath
    if (!_onTap || event->button() != Qt::LeftButton)
        return;
    _pressed = true;
    update();
}

void GradientButton::mouseMoveEvent(QMouseEvent* event) {
    const bool inside = rect().contains(event->position().toPoint());
    // Dragging off the button cancels the press. Coming back does not restore it, since
    // mousePressEvent() is what sets the flag.
    if (_pressed && !inside) {
        _pressed = false;
        update();
    }
    event->accept();
}

void GradientButton::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // The exchange tests and clears the press in one step, so a release after a cancelled press
    // does nothing. For another mouse button the test stops earlier and leaves a held left press
    // alone.
    if (event->button() != Qt::LeftButton || !std::exchange(_pressed, false))
        return;
    update();
    if (rect().contains(event->position().toPoint()))
        activate();
}

void GradientButton::enterEvent(QEnterEvent*) {
    _hovered = true;
    update();
}

void GradientButton::leaveEvent(QEvent*) {
    _hovered = false;
    _pressed = false;
    update();
}

void GradientButton::keyPressEvent(QKeyEvent* event) {
    if (_onTap &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        activate();
        return;
    }
    // Keys not handled here go to the base class, which leaves them for the parent widget.
    QWidget::keyPressEvent(event);
}

void GradientButton::activate() {
    if (!_onTap)
        return;
    // The action may close the page holding this button.
    const std::function<void()> action = _onTap;
    // Listeners hear of the click before the action runs. From here on no member is read; the
    // action is called from the local copy.
    emit clicked();
    action();
}

// --- GradientTextWrapper

GradientTextWrapper::GradientTextWrapper(CompactText* text, QLinearGradient gradient, QWidget* parent)
    : QWidget(parent)
    , _text(text)
    , _gradient(std::move(gradient)) {
    // `text` must not be null. As a child it is deleted with the wrapper, and hiding it stops it
    // from painting itself while its measuring and drawText() stay in use.
    _text->setParent(this);
    _text->hide();
    // The size policy and the accessible name are copied once, here.
    setSizePolicy(_text->sizePolicy());
    setAccessibleName(_text->text());
    connect(&units(), &Units::changed, this, [this] {
        updateGeometry();
        update();
    });
}

QSize GradientTextWrapper::sizeHint() const {
    return _text->sizeHint();
}

QSize GradientTextWrapper::minimumSizeHint() const {
    return _text->minimumSizeHint();
}

int GradientTextWrapper::heightForWidth(int width) const {
    return _text->heightForWidth(width);
}

void GradientTextWrapper::paintEvent(QPaintEvent*) {
    // An empty size would give a null image, on which no painter can begin.
    if (width() <= 0 || height() <= 0)
        return;
    // The glyphs in white on a clear layer, then the gradient kept only where
    // they are.
    const qreal ratio = devicePixelRatioF();
    // The layer has device pixels, 200 by 40 for a 100 by 20 widget at ratio 2. Setting the ratio
    // on it lets the drawing below use widget coordinates and stay sharp.
    QImage layer(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the layer is drawn on the widget.
        QPainter glyphs(&layer);
        glyphs.setRenderHint(QPainter::TextAntialiasing);
        _text->drawText(glyphs, rect(), Qt::white);
        // SourceIn multiplies the gradient by the alpha already in the layer, so smooth glyph
        // edges stay smooth and the white itself disappears.
        glyphs.setCompositionMode(QPainter::CompositionMode_SourceIn);
        glyphs.fillRect(rect(), _gradient);
    }
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), layer);
}

} // namespace nuvora
