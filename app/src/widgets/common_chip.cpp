/*
 * Draws a chip and turns mouse and key input into its action. The size hint, the mark's box and
 * the label's box are built from the same insets, so a change to one must be carried through the
 * others. A left press arms the chip where its type allows it, and the release runs the action
 * only if the chip is armed and the pointer is still on target. Hover and press state only choose
 * the tint painted over the box.
 */
#include "widgets/common_chip.h"

#include "widgets/images.h"
#include "widgets/units.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <utility>

namespace nuvora {

CommonChip::CommonChip(QString label, std::function<void()> action, ChipType type,
                       std::optional<TextStyle> labelStyle, QWidget* parent)
    : QWidget(parent)
    , _label(std::move(label))
    , _action(std::move(action))
    , _type(type)
    , _labelStyle(std::move(labelStyle)) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // An action chip takes focus by click or Tab; a delete chip by Tab alone, so clicking its
    // label doesn't move the focus.
    setFocusPolicy(_type == ChipType::action ? Qt::StrongFocus : Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(_label);
    connect(&units(), &Units::changed, this, [this] {
        updateGeometry();
        update();
    });
}

TextStyle CommonChip::style() const {
    TextStyle base = Theme::textTheme().labelLarge;
    base.color = QColor::fromRgba(theme::role::onSurfaceVariant);
    return _labelStyle ? base.merged(*_labelStyle) : base;
}

QSize CommonChip::sizeHint() const {
    const QFontMetricsF metrics(style().font());
    // A label 50 wide gives 8 + 4 + 50 + 4 + 8 = 74, and a delete chip adds 18 for 92.
    double width = sideInset + labelInset + metrics.horizontalAdvance(_label) + labelInset + sideInset;
    if (_type == ChipType::delete_)
        width += deleteSize;
    return QSize(int(std::ceil(width)), int(chipHeight));
}

QRect CommonChip::deleteRect() const {
    if (_type != ChipType::delete_)
        return {};
    const int size = int(deleteSize);
    // In a chip of 92 x 32 the mark sits at x 92 - 8 - 18 = 66 and y 7.
    return QRect(width() - int(sideInset) - size, (height() - size) / 2, size, size);
}

void CommonChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so the 1-pixel outline falls inside the widget and on whole pixels
    // instead of being cut at the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, cornerRadius, cornerRadius);
    painter.setClipPath(shape);
    if (_pressed || _hovered) {
        // The state layer of a pressed or hovered chip in place of a ripple.
        painter.fillPath(shape,
                         withAlpha(QColor::fromRgba(theme::role::onSurfaceVariant), _pressed ? 31 : 20));
    }
    painter.setClipping(false);
    painter.setPen(QPen(QColor::fromRgba(theme::role::outlineVariant), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);

    const TextStyle text = style();
    painter.setFont(text.font());
    painter.setPen(text.color.value_or(QColor::fromRgba(theme::role::onSurfaceVariant)));
    const QRect del = deleteRect();
    const double right = del.isNull() ? width() - sideInset : del.left();
    // For the 92-wide delete chip, right is 66, so the label starts at 12 and gets 66 - 8 - 8 =
    // 50, its measured width.
    const QRectF labelBox(sideInset + labelInset, 0, right - sideInset - 2 * labelInset, height());
    painter.drawText(labelBox, Qt::AlignVCenter | Qt::AlignLeft, _label);
    if (!del.isNull()) {
        const QPixmap mark = localImages().pixmap(image::tkChipDelete, del.size(), devicePixelRatioF());
        painter.drawPixmap(del, mark, QRectF(mark.rect()));
    }
}

void CommonChip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A press on a delete chip's label is accepted but leaves the chip unarmed, so sliding onto
    // the mark before releasing does nothing.
    _pressed = _type == ChipType::action || deleteRect().contains(event->position().toPoint());
    event->accept();
    update();
}

void CommonChip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Disarmed before the action runs, as are the repaint and the accept, because the chip may be
    // gone once it returns.
    const bool was = std::exchange(_pressed, false);
    update();
    event->accept();
    const QPoint at = event->position().toPoint();
    // A delete chip acts on its mark alone; the rest of it is only a label.
    const bool hit = _type == ChipType::action ? rect().contains(at) : deleteRect().contains(at);
    if (was && hit && _action) {
        const std::function<void()> action = _action; // it may delete this chip
        action();
    }
}

void CommonChip::enterEvent(QEnterEvent*) {
    _hovered = true;
    update();
}

void CommonChip::leaveEvent(QEvent*) {
    _hovered = false;
    update();
}

void CommonChip::keyPressEvent(QKeyEvent* event) {
    // Delete and Backspace count for a delete chip alone. Other keys, or a chip with no action,
    // fall through to QWidget, which ignores the event so that a parent can have it.
    const bool activate =
        event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        (_type == ChipType::delete_ && (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace));
    if (activate && _action) {
        // The copy keeps the callable alive if the action destroys the chip; afterwards only the
        // event is touched.
        const std::function<void()> action = _action;
        action();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace nuvora
