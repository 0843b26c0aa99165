/*
 * Draws a clickable header and shows or hides the content widget below it. GroupHeader keeps no
 * expanded state or style of its own: it reads both from its ExpandableGroup when it measures and
 * paints, and sends clicks and keys back to toggle(). Every change of state runs through
 * setExpanded, which updates the content, the arrow and the listeners together. A change of units
 * or style goes through relayout, which refreshes the header's font and size.
 */
#include "widgets/expandable_group.h"

#include "widgets/images.h"
#include "widgets/units.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace nuvora {

// The header row: background, arrow and title, drawn at the current units.
class GroupHeader final : public QWidget {
public:
    GroupHeader(ExpandableGroup* group, QString title)
        : QWidget(group)
        , _group(group)
        , _title(std::move(title)) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    void setTitle(QString title) {
        _title = std::move(title);
        update();
    }
    const QString& title() const { return _title; }

    QSize sizeHint() const override {
        const ExpandableGroup::Style& style = _group->style();
        const Units& u = units();
        // With the default style the fixed part is 2 * 18.5 + 16 + 12 = 65 units, to which the
        // title's measured width is added.
        const int width = u.px(2 * style.paddingX + style.arrowSize + style.gap) +
                          QFontMetrics(font()).horizontalAdvance(_title);
        return {width, u.px(style.headerHeight)};
    }
    // A minimum width of 0 lets the group become narrower than its title, which painting then
    // elides.
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

    // The units moved or the style did: new font, size and picture.
    void relayout() {
        const ExpandableGroup::Style& style = _group->style();
        setFont(units().font(style.fontSize, style.fontWeight));
        updateGeometry();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const ExpandableGroup::Style& style = _group->style();
        const Units& u = units();
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.fillRect(rect(), style.background);
        const double arrow = u.w(style.arrowSize);
        const QRectF arrowBox(u.w(style.paddingX), (height() - arrow) / 2, arrow, arrow);
        const char* name = _group->isExpanded() ? image::arrowDown : image::arrowRight;
        const QPixmap pixmap = localImages().pixmap(name, arrowBox.size().toSize(), devicePixelRatioF());
        QRectF target(QPointF(), QSizeF(pixmap.deviceIndependentSize()));
        // The pixmap may not fill the arrow box exactly, so it is centred in it at its own size
        // instead of being stretched.
        target.moveCenter(arrowBox.center());
        painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
        painter.setPen(style.text);
        const double textLeft = arrowBox.right() + u.w(style.gap);
        // A header too narrow for any text would give a negative width; it is held at 0.
        const QRectF textBox(textLeft, 0, std::max(0.0, width() - textLeft - u.w(style.paddingX)), height());
        const QString text = QFontMetrics(font()).elidedText(_title, Qt::ElideRight, int(textBox.width()));
        painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
    // Toggles on release, so a press can still be called off by moving out of the header before
    // letting go.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            _group->toggle();
        event->accept();
    }
    // The default handler ignores a press, which would pass it to the parent; accepting it keeps
    // the matching release coming here.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            _group->toggle();
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
        }
    }

private:
    ExpandableGroup* _group;
    QString _title;
};

// The header is created while _content and _expanded are still unset, so its constructor must not
// read them. The first relayout therefore waits until the end of this body.
ExpandableGroup::ExpandableGroup(const QString& title, QWidget* content, bool expanded, QWidget* parent)
    : QWidget(parent)
    , _header(new GroupHeader(this, title))
    , _content(content)
    , _expanded(expanded) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_header);
    if (_content) {
        layout->addWidget(_content);
        // Set after addWidget has given the content its parent; a parentless widget made visible
        // would open as a window of its own.
        _content->setVisible(_expanded);
    }
    _header->relayout();
    connect(&units(), &Units::changed, _header, &GroupHeader::relayout);
}

// The signal comes last, when content and header already match the new state, so a listener may
// read the group or toggle it again.
void ExpandableGroup::setExpanded(bool expanded) {
    if (expanded == _expanded)
        return;
    _expanded = expanded;
    if (_content)
        _content->setVisible(expanded);
    _header->update();
    emit expandedChanged(expanded);
}

void ExpandableGroup::setTitle(const QString& title) {
    _header->setTitle(title);
    // The preferred width depends on the title, so the layout has to ask for it again.
    _header->updateGeometry();
}

QString ExpandableGroup::title() const {
    return _header->title();
}

void ExpandableGroup::setStyle(const Style& style) {
    _style = style;
    _header->relayout();
}

QWidget* ExpandableGroup::header() const {
    return _header;
}

} // namespace nuvora
