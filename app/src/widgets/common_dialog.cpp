/*
 * Builds a dialog from a scrolling body, holding title and content, above a fixed row of actions,
 * and paints the rounded box behind both. The constructor wires up the layouts once; the setters
 * then change margins, style or alignment in place. Changing the actions' alignment rebuilds the
 * row's items around the same buttons. The size hint adds up body and actions, and when the dialog
 * gets less height than that, the body scrolls while the actions stay in view.
 */
#include "widgets/common_dialog.h"

#include "widgets/units.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace nuvora {

namespace {

constexpr int titleInset = 24;   // around the title, none below it
constexpr int actionsInset = 24; // at the sides and bottom of the actions row
constexpr int actionsSpacing = 8;

} // namespace

CommonDialog::CommonDialog(QString title, QWidget* content, QList<QWidget*> actions, QWidget* parent)
    : QWidget(parent)
    , _titleText(std::move(title))
    , _scroll(new QScrollArea(this))
    , _title(new QLabel(_titleText))
    , _content(content)
    , _actionsRow(new QHBoxLayout)
    , _actions(std::move(actions)) {
    setAccessibleName(_titleText);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("dialogBody"));
    _bodyLayout = new QVBoxLayout(body);
    _bodyLayout->setSpacing(0);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _title->setObjectName(QStringLiteral("dialogTitle"));
    _title->setWordWrap(true);
    _title->setContentsMargins(titleInset, titleInset, titleInset, 0);
    // The label was created without a parent; adding it to the body's layout makes the body its
    // owner.
    _bodyLayout->addWidget(_title);
    // The inset is the content's own margin box inside the scrolling body.
    _contentBox = new QVBoxLayout;
    _contentBox->setSpacing(0);
    // Null content is allowed and leaves just the inset under the title.
    if (_content)
        _contentBox->addWidget(_content);
    _bodyLayout->addLayout(_contentBox);
    setContentInset(QMarginsF(24, 16, 24, 24));

    _scroll->setObjectName(QStringLiteral("dialogScroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, so the title wraps instead of running off to the
    // side, where no scroll bar is offered.
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Neither the scroll area nor its viewport fills itself, or they would cover the box and its
    // rounded corners.
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setWidget(body);
    body->setAutoFillBackground(false); // setWidget turns it on; the dialog paints its box
    outer->addWidget(_scroll, 1);

    _actionsRow->setContentsMargins(actionsInset, 0, actionsInset, actionsInset);
    _actionsRow->setSpacing(actionsSpacing);
    // The row isn't attached to a widget yet, so adding the buttons to it would not give them a
    // parent.
    for (QWidget* action : _actions)
        action->setParent(this);
    layoutActions();
    // Adding the row to the outer layout hands over its ownership, so exactly one of the two
    // branches may own it.
    if (!_actions.isEmpty())
        outer->addLayout(_actionsRow);
    else
        _unplacedActionsRow.reset(_actionsRow); // no place in the dialog: ours to free
    applyTitleStyle();
    connect(&units(), &Units::changed, this, [this] {
        applyTitleStyle();
        updateGeometry();
    });
}

void CommonDialog::setTitleStyle(std::optional<TextStyle> style) {
    _titleStyle = std::move(style);
    applyTitleStyle();
}

void CommonDialog::setTitleAlignment(Qt::Alignment alignment) {
    _title->setAlignment(alignment);
}

void CommonDialog::setContentInset(QMarginsF inset) {
    // Layout margins are whole pixels, so fractions go to the nearest one: 16.5 becomes 17.
    _contentBox->setContentsMargins(int(std::lround(inset.left())), int(std::lround(inset.top())),
                                    int(std::lround(inset.right())), int(std::lround(inset.bottom())));
    updateGeometry();
}

void CommonDialog::setBackground(std::optional<QColor> color) {
    _background = std::move(color);
    update();
}

void CommonDialog::setRadius(std::optional<double> radius) {
    _radius = radius;
    update();
}

// Defined here, where QHBoxLayout is a complete type, which freeing an unplaced row needs.
CommonDialog::~CommonDialog() = default;

void CommonDialog::setActionsAlignment(Qt::Alignment alignment) {
    _actionsAlignment = alignment;
    layoutActions();
}

void CommonDialog::layoutActions() {
    // takeAt gives up only the layout item. Deleting that leaves the button itself alive, ready to
    // be added again below.
    while (QLayoutItem* item = _actionsRow->takeAt(0))
        delete item;
    // Stretches make the alignment: one before the buttons for right, one on each side for centre,
    // one after for left or when no horizontal flag is set. Justify puts them between buttons, so
    // three buttons get two and a single one gets none.
    const Qt::Alignment h = _actionsAlignment & Qt::AlignHorizontal_Mask;
    const bool spread = h & Qt::AlignJustify;
    if (h & (Qt::AlignRight | Qt::AlignHCenter))
        _actionsRow->addStretch(1);
    for (qsizetype i = 0; i < _actions.size(); ++i) {
        if (spread && i > 0)
            _actionsRow->addStretch(1);
        _actionsRow->addWidget(_actions[i]);
    }
    if (h & (Qt::AlignLeft | Qt::AlignHCenter) || (!spread && !(h & Qt::AlignRight)))
        _actionsRow->addStretch(1);
}

void CommonDialog::applyTitleStyle() {
    TextStyle style = Theme::textTheme().headlineSmall;
    // The theme's style is the base on each call, so clearing the title style brings the default
    // back.
    if (_titleStyle)
        style = style.merged(*_titleStyle);
    _title->setFont(style.font());
    QPalette palette = _title->palette();
    // WindowText is the palette role a QLabel draws its text with.
    palette.setColor(QPalette::WindowText, style.color.value_or(QColor::fromRgba(theme::role::onSurface)));
    _title->setPalette(palette);
}

QSize CommonDialog::sizeHint() const {
    // As wide as the content wants within the dialog's bounds; as tall as
    // title, content and actions together (the host bounds it and the body
    // scrolls).
    QWidget* body = _scroll->widget();
    const QSize bodyHint = body->sizeHint();
    const int width = std::clamp(bodyHint.width(), int(minWidth), int(maxWidth));
    // A wrapped title grows taller as the dialog narrows, so the height is asked for at the
    // clamped width, not at the body's own hint.
    int height = body->hasHeightForWidth() ? body->heightForWidth(width) : bodyHint.height();
    // The row's hint includes its bottom margin: buttons 40 high add 40 + 24 = 64.
    if (!_actions.isEmpty())
        height += _actionsRow->sizeHint().height();
    return QSize(width, height);
}

void CommonDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background());
    // Capped at half the shorter side, so a radius of 28 on a 300 x 40 box is drawn as 20.
    const double r = std::min(radius(), std::min(width(), height()) / 2.0);
    painter.drawRoundedRect(QRectF(rect()), r, r);
}

} // namespace nuvora
