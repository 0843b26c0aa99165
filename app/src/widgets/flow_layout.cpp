/*
 * Breaks a row of items into lines, with one routine, arrange(), both measuring and placing.
 * heightForWidth() runs it dry and setGeometry() runs it for real, so the promised height and the
 * placed one come from the same arithmetic. The item list is owned here: adding and taking items
 * invalidates the layout, and whatever remains is deleted with it.
 */
#include "widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace nuvora {

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent)
    , _hSpacing(horizontalSpacing)
    , _vSpacing(verticalSpacing) {}

FlowLayout::~FlowLayout() {
    // takeAt() answers null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    _items.append(item);
    invalidate();
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= _items.size())
        return nullptr;
    QLayoutItem* item = _items.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    // The largest single item counts, not the sum, since items can wrap down to one per line.
    for (const QLayoutItem* item : _items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
    // One line as wide as its items; the real height comes from heightForWidth.
    int width = 0;
    int height = 0;
    bool first = true;
    for (const QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        width += hint.width() + (first ? 0 : _hSpacing);
        height = std::max(height, hint.height());
        first = false;
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QMargins margins = contentsMargins();
    const QRect area = rect.marginsRemoved(margins);
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    bool lineEmpty = true;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        // x already includes the gap after the previous item. In an area 100 wide from 0, items 40
        // wide with a gap of 10 land at 0 and 50; the third would end at 140 and wraps.
        // QRect::right() is one less than the true edge, hence the + 1.
        const QSize hint = item->sizeHint();
        // A new line when this one would overflow; an item wider than the whole
        // line still gets a line of its own.
        if (!lineEmpty && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += lineHeight + _vSpacing;
            lineHeight = 0;
            lineEmpty = true;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + _hSpacing;
        lineHeight = std::max(lineHeight, hint.height());
        lineEmpty = false;
    }
    // y started below the top margin, so subtracting rect.y() counts that margin too.
    return y + lineHeight - rect.y() + margins.bottom();
}

} // namespace nuvora
