/*
 * Draws a row of equal tabs with a pill behind the selected one and lets the mouse or arrow keys
 * move the selection. Painting and hit testing share tabRect(), which builds on boxRect(), so a
 * click lands on the tab seen there. Clicks and keys both go through setCurrentIndex(), which
 * rejects bad indexes and signals real changes.
 */
#include "widgets/pill_tab_bar.h"

#include "widgets/units.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace nuvora {

PillTabBar::PillTabBar(QStringList labels, QWidget* parent)
    : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setLabels(std::move(labels));
    connect(&units(), &Units::changed, this, &PillTabBar::relayout);
}

void PillTabBar::setLabels(QStringList labels) {
    _labels = std::move(labels);
    // The signal follows the index, not the text: replacing labels while tab 1 stays selected
    // emits nothing, whereas cutting five labels to two with tab 3 selected moves to 0 and emits.
    const int previous = _current;
    if (_labels.isEmpty())
        _current = -1;
    else if (_current < 0 || _current >= count())
        _current = 0;
    relayout();
    if (_current != previous)
        emit currentChanged(_current);
}

void PillTabBar::setCurrentIndex(int index) {
    if (index < 0 || index >= count() || index == _current)
        return;
    _current = index;
    update();
    emit currentChanged(index);
}

void PillTabBar::setStyle(const Style& style) {
    _style = style;
    relayout();
}

QRect PillTabBar::boxRect() const {
    const Units& u = units();
    const int inset = _style.inset;
    // Each tab's width is rounded to pixels before multiplying, as in tabRect() and sizeHint(), so
    // the tabs meet without gaps and fill the box exactly.
    QRect box(0, 0, count() * u.px(_style.tabWidth) + 2 * inset, u.px(_style.boxHeight));
    box.moveCenter(rect().center());
    return box;
}

QRect PillTabBar::tabRect(int index) const {
    if (index < 0 || index >= count())
        return {};
    const Units& u = units();
    const QRect box = boxRect();
    const int tabWidth = u.px(_style.tabWidth);
    const int tabHeight = u.px(_style.tabHeight);
    // With one pixel per unit and the default style, tab 2 starts 4 + 2 * 104 = 212 pixels from
    // the box's left edge and (40 - 32) / 2 = 4 below its top.
    return QRect(box.left() + _style.inset + index * tabWidth, box.top() + (box.height() - tabHeight) / 2,
                 tabWidth, tabHeight);
}

int PillTabBar::tabAt(QPoint pos) const {
    for (int i = 0; i < count(); ++i) {
        if (tabRect(i).contains(pos))
            return i;
    }
    // The margin around the tabs belongs to none of them, so a click there selects nothing.
    return -1;
}

QSize PillTabBar::sizeHint() const {
    const Units& u = units();
    return {count() * u.px(_style.tabWidth) + 2 * _style.inset, u.px(_style.boxHeight)};
}

void PillTabBar::relayout() {
    // Tells the parent layout that the size hint may differ; the repaint is requested separately
    // because the size may stay the same.
    updateGeometry();
    update();
}

void PillTabBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const Units& u = units();
    painter.setBrush(_style.background);
    const double boxRadius = u.r(_style.boxRadius);
    painter.drawRoundedRect(boxRect(), boxRadius, boxRadius);
    if (_current >= 0) {
        painter.setBrush(_style.indicator);
        const double radius = u.r(_style.indicatorRadius);
        painter.drawRoundedRect(tabRect(_current), radius, radius);
    }
    // Labels come after the pill, which would otherwise cover the selected one.
    painter.setFont(u.font(_style.fontSize, _style.fontWeight));
    for (int i = 0; i < count(); ++i) {
        painter.setPen(i == _current ? _style.selectedText : _style.text);
        painter.drawText(tabRect(i), Qt::AlignCenter | Qt::TextSingleLine, _labels[i]);
    }
}

void PillTabBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int index = tabAt(event->position().toPoint());
    if (index >= 0)
        setCurrentIndex(index);
    event->accept();
}

void PillTabBar::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
        // At the first tab this passes -1, which is ignored, so the selection does not wrap round.
        // The key is still accepted and does not reach the parent.
        setCurrentIndex(_current - 1);
        break;
    case Qt::Key_Right:
        setCurrentIndex(_current + 1);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

} // namespace nuvora
