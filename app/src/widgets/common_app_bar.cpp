/*
 * Lays out a page's app bar by hand and routes its back taps. Construction, resizes and unit
 * changes all run place(), which sets the back image first, then the actions, then the title in
 * the room left over. Sizes are stored in design units and converted through units() at each use,
 * so nothing scaled is cached. The title text widget measures and paints with the same font, and
 * elides when it gets less width than it hinted.
 */
#include "widgets/common_app_bar.h"

#include "async/future.h"
#include "widgets/app_local_image.h"
#include "widgets/images.h"
#include "widgets/router.h"
#include "widgets/units.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace nuvora {

CommonAppBar::CommonAppBar(QWidget* title, QList<QWidget*> actions, std::function<void()> onBack,
                           QWidget* parent)
    : QWidget(parent)
    , _title(title)
    , _actions(std::move(actions))
    , _onBack(std::move(onBack))
    , _back(new AppLocalImage(image::commonBack, this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _back->setObjectName(QStringLiteral("appBarBack"));
    _back->setAccessibleName(QStringLiteral("Back"));
    _back->setFit(ImageFit::contain);
    _back->setImageSize(backIconSize, backIconSize);
    _back->setOnTap([this] { back(); });
    if (_title)
        _title->setParent(this);
    for (QWidget* action : _actions)
        action->setParent(this);
    // A new scale factor may leave the bar's size unchanged, in which case no resize event comes,
    // so the children are placed here as well.
    connect(&units(), &Units::changed, this, [this] {
        updateGeometry();
        place();
    });
    place();
}

void CommonAppBar::back() {
    if (_onBack) {
        const std::function<void()> onBack = _onBack; // it may close the page holding the bar
        onBack();
        return;
    }
    // Looked up at each tap, so the bar follows whichever router holds it then.
    Router* router = Router::of(this);
    if (router && router->canPop())
        detached(router->maybePop());
}

QSize CommonAppBar::sizeHint() const {
    int width = units().px(leadingWidth);
    if (_title)
        width += _title->sizeHint().width();
    for (const QWidget* action : _actions)
        width += action->sizeHint().width();
    return QSize(width, units().px(barHeight));
}

QSize CommonAppBar::minimumSizeHint() const {
    // Zero width lets a layout squeeze the bar below its hint; place() then narrows the title.
    return QSize(0, units().px(barHeight));
}

void CommonAppBar::resizeEvent(QResizeEvent*) {
    place();
}

void CommonAppBar::place() {
    const Units& u = units();
    const int leading = u.px(leadingWidth);
    const int bar = height();
    const int icon = u.px(backIconSize);
    QRect back(QPoint(), QSize(icon, icon));
    back.moveCenter(QRect(0, 0, leading, bar).center());
    _back->setGeometry(back);
    // The actions from the trailing edge inwards, each centred vertically.
    int right = width() - u.px(actionsInset);
    // Walking backwards puts the last action nearest the edge and keeps the list's order from left
    // to right. Afterwards `right` is the left edge of the first action, the title's limit.
    for (auto it = _actions.rbegin(); it != _actions.rend(); ++it) {
        const QSize hint = (*it)->sizeHint().boundedTo(QSize(width(), bar));
        right -= hint.width();
        (*it)->setGeometry(right, (bar - hint.height()) / 2, hint.width(), hint.height());
    }
    if (!_title)
        return;
    // Centred over the whole bar when it fits between the leading element and
    // the actions, else pushed aside just enough.
    const int room = std::max(0, right - leading);
    const QSize hint = _title->sizeHint();
    const int titleWidth = std::min(hint.width(), room);
    const int titleHeight = std::min(hint.height(), bar);
    int left = (width() - titleWidth) / 2;
    // With width 400, leading 56, right 300 and a title of 240, centring gives 80 but the limit is
    // 300 - 240 = 60, so the title ends at the actions. The inner max keeps the upper bound from
    // falling below the lower one, which std::clamp requires.
    left = std::clamp(left, leading, std::max(leading, right - titleWidth));
    _title->setGeometry(left, (bar - titleHeight) / 2, titleWidth, titleHeight);
}

CommonAppBarTitleText::CommonAppBarTitleText(QString title, QWidget* parent)
    : QWidget(parent)
    , _title(std::move(title)) {
    setAccessibleName(_title);
    connect(&units(), &Units::changed, this, [this] {
        updateGeometry();
        update();
    });
}

QSize CommonAppBarTitleText::sizeHint() const {
    const QFontMetricsF metrics(units().font(textSize, textWeight));
    // Rounded up, since a width cut to whole pixels could be too narrow for the text and elide it.
    return QSize(int(std::ceil(metrics.horizontalAdvance(_title))), int(std::ceil(metrics.height())));
}

QSize CommonAppBarTitleText::minimumSizeHint() const {
    return QSize(0, sizeHint().height());
}

void CommonAppBarTitleText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFont font = units().font(textSize, textWeight);
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(textColor));
    const QString shown = QFontMetricsF(font).elidedText(_title, Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignCenter, shown);
}

} // namespace nuvora
