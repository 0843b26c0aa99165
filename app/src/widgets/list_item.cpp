/*
 * Lays out a row from the caller's widgets and, when it has a tap action, makes it behave like a
 * button. The pointer handlers only keep the hovered and pressed flags and ask for a repaint, and
 * painting turns those flags into a shade behind the content. The action runs on a left click
 * released inside the row, or on Return, Enter or Space while it has focus. Without an action the
 * input events go to the base class.
 */
#include "widgets/list_item.h"

#include "widgets/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace nuvora {

namespace {
// The state layers of a pressed or hovered row over its own background.
constexpr int hoverAlpha = 20;   // 8 %
constexpr int pressedAlpha = 26; // 10 %
} // namespace

ListItem::ListItem(Params params, QWidget* parent)
    : QWidget(parent)
    , _onTap(std::move(params.onTap))
    , _key(std::move(params.key)) {
    if (!_key.isEmpty())
        setObjectName(_key);
    const QMargins pad = params.contentPadding;
    auto* row = new QHBoxLayout(this);
    // The fixed vertical padding comes on top of the caller's: the default 16, 0, 16, 0 gives
    // margins of 16, 12, 16, 12.
    row->setContentsMargins(pad.left(), pad.top() + minVerticalPadding, pad.right(),
                            pad.bottom() + minVerticalPadding);
    row->setSpacing(0);

    auto* titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(0);
    if (params.title)
        titles->addWidget(params.title);
    if (params.subtitle)
        titles->addWidget(params.subtitle);
    // The stretch of 1 gives the titles the spare width and keeps the trailing view at the far
    // edge.
    row->addLayout(titles, 1);
    row->setAlignment(titles, Qt::AlignVCenter);
    if (params.trailing) {
        row->addSpacing(params.titleGap.value_or(standardTitleGap));
        row->addWidget(params.trailing, 0, Qt::AlignVCenter);
    }
    // The caller's vertical inset adds to the standard height: 8 above and 8 below a row with a
    // subtitle give 64 + 16 = 80.
    setMinimumHeight(pad.top() + pad.bottom() + (params.subtitle ? twoLineHeight : oneLineHeight));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

    if (_onTap) {
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        // Focus is reached with Tab but not by clicking.
        setFocusPolicy(Qt::TabFocus);
    }
}

void ListItem::paintEvent(QPaintEvent*) {
    if (!_onTap || (!_hovered && !_pressed))
        return;
    QPainter painter(this);
    // The pressed shade wins when the row is also hovered.
    painter.fillRect(
        rect(), withAlpha(QColor::fromRgba(theme::role::onSurface), _pressed ? pressedAlpha : hoverAlpha));
}

void ListItem::mousePressEvent(QMouseEvent* event) {
    if (!_onTap || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    _pressed = true;
    update();
}

void ListItem::mouseReleaseEvent(QMouseEvent* event) {
    if (!_onTap || event->button() != Qt::LeftButton || !_pressed) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    _pressed = false;
    update();
    // Letting go outside the row cancels the click; the pressed state is already cleared either
    // way.
    if (rect().contains(event->position().toPoint()))
        _onTap();
}

void ListItem::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!_onTap)
        return;
    _hovered = true;
    update();
}

void ListItem::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!_onTap)
        return;
    _hovered = false;
    update();
}

void ListItem::keyPressEvent(QKeyEvent* event) {
    if (_onTap &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        _onTap();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace nuvora
