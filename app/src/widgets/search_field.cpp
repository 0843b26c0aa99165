/*
 * Paints a rounded box with a search icon and lays a frameless line edit and a clear button over
 * it. Style and unit changes go through relayout(), which restyles the children and then places
 * them; a resize needs only placeChildren(). The icon is painted rather than being a child, so
 * paintEvent() and placeChildren() must work from the same padding and icon size. Esc is caught by
 * an event filter on the edit before the edit sees it.
 */
#include "widgets/search_field.h"

#include "widgets/images.h"
#include "widgets/units.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>

namespace nuvora {

SearchField::SearchField(QWidget* parent)
    : QWidget(parent)
    , _edit(new QLineEdit(this))
    , _clear(new QToolButton(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    // Focus given to this widget lands in the edit, which is why the event filter watches the edit
    // for keys.
    setFocusProxy(_edit);
    setCursor(Qt::IBeamCursor);
    _edit->setFrame(false);
    _edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    _edit->installEventFilter(this);
    _clear->setObjectName("searchClear");
    _clear->setAutoRaise(true);
    _clear->setCursor(Qt::PointingHandCursor);
    _clear->setFocusPolicy(Qt::NoFocus); // the text keeps focus after clearing
    _clear->setAccessibleName(QStringLiteral("Clear"));
    _clear->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    _clear->hide();
    connect(_clear, &QToolButton::clicked, this, &SearchField::clear);
    // Fires for setText() and clear() as well as for typing, so the button follows the text
    // however it changes.
    connect(_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
        _clear->setVisible(!text.isEmpty());
        emit textChanged(text);
    });
    connect(_edit, &QLineEdit::returnPressed, this, [this] { emit submitted(_edit->text()); });
    connect(&units(), &Units::changed, this, &SearchField::relayout);
    relayout();
}

QString SearchField::text() const {
    return _edit->text();
}

void SearchField::setText(const QString& text) {
    _edit->setText(text);
}

void SearchField::clear() {
    _edit->clear();
}

void SearchField::setPlaceholderText(const QString& text) {
    _edit->setPlaceholderText(text);
}

QString SearchField::placeholderText() const {
    return _edit->placeholderText();
}

void SearchField::setStyle(const Style& style) {
    _style = style;
    relayout();
}

QString SearchField::searchImage() const {
    return _style.searchImage.isEmpty() ? QString(image::tkSearch) : _style.searchImage;
}

QSize SearchField::sizeHint() const {
    const Units& u = units();
    return {u.px(240), u.px(_style.height)};
}

QSize SearchField::minimumSizeHint() const {
    const Units& u = units();
    // Room for both paddings and for an icon with its gap on either side, none for text: padding
    // 10, icon 16 and gap 6 give 2 * 10 + 2 * 22 = 64 before scaling.
    return {u.px(2 * _style.paddingX + 2 * (_style.iconSize + _style.gap)), u.px(_style.height)};
}

void SearchField::relayout() {
    const Units& u = units();
    _edit->setFont(u.font(_style.fontSize));
    QPalette palette = _edit->palette();
    // The edit must not paint its own base, or it would cover the rounded fill beneath it.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, _style.text);
    palette.setColor(QPalette::PlaceholderText, _style.placeholder);
    _edit->setPalette(palette);
    const int icon = u.px(_style.iconSize);
    const QString clearImage = _style.clearImage.isEmpty() ? QString(image::tkClose) : _style.clearImage;
    _clear->setIcon(QIcon(localImages().pixmap(clearImage, QSize(icon, icon), devicePixelRatioF())));
    _clear->setIconSize(QSize(icon, icon));
    _clear->setFixedSize(icon, icon);
    // The size hints depend on the style and the units, so the parent layout has to ask for them
    // again.
    updateGeometry();
    placeChildren();
    update();
}

void SearchField::placeChildren() {
    const Units& u = units();
    const int padding = u.px(_style.paddingX);
    const int icon = u.px(_style.iconSize);
    const int gap = u.px(_style.gap);
    const int left = padding + icon + gap;
    // The room of the clear button stays reserved, so the text does not shift when it appears.
    const int right = width() - padding - icon - gap;
    // With width 240, padding 10, icon 16 and gap 6 in pixels, the edit runs from 32 to 208, 176
    // wide, and the button starts at 214. In a very narrow field the difference turns negative and
    // is held at 0.
    _edit->setGeometry(left, 0, std::max(0, right - left), height());
    _clear->move(width() - padding - icon, (height() - icon) / 2);
}

void SearchField::paintEvent(QPaintEvent*) {
    const Units& u = units();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_style.fill);
    const double radius = u.r(_style.radius);
    painter.drawRoundedRect(rect(), radius, radius);
    const int icon = u.px(_style.iconSize);
    const QRect box(u.px(_style.paddingX), (height() - icon) / 2, icon, icon);
    const QPixmap pixmap = localImages().pixmap(searchImage(), box.size(), devicePixelRatioF());
    // The target is in logical pixels and the source rectangle in the pixmap's own pixels, so the
    // icon stays sharp on dense screens. Centring it keeps its proportions when it does not fill
    // the square box.
    QRectF target(QPointF(), QSizeF(pixmap.deviceIndependentSize()));
    target.moveCenter(QRectF(box).center());
    painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
}

void SearchField::resizeEvent(QResizeEvent*) {
    placeChildren();
}

bool SearchField::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _edit)
        return QWidget::eventFilter(watched, event);
    const auto isEscape = [](QEvent* e) {
        auto* key = static_cast<QKeyEvent*>(e);
        // The keypad flag is ignored; Esc with any other modifier is left to the usual handling.
        return key->key() == Qt::Key_Escape && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    };
    // Qt sends this ahead of shortcut matching; once it is accepted, the key arrives as the
    // ordinary KeyPress handled below.
    if (event->type() == QEvent::ShortcutOverride && isEscape(event)) {
        // Claimed, so shortcuts and the back handling leave Esc to the field.
        event->accept();
        return true;
    }
    // Esc first empties the field and cancels only when it is already empty, so with text in it,
    // it takes two presses to cancel.
    if (event->type() == QEvent::KeyPress && isEscape(event)) {
        if (_edit->text().isEmpty())
            emit cancelled();
        else
            _edit->clear();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace nuvora
