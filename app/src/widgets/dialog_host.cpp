/*
 * Shows modal dialogs as layers on an OverlayHost and hands each answer back as a task.
 * CommonDialogHost::show builds a ContentBox from a DialogContent and passes it to showWidget,
 * which grabs the canvas, wraps the box in a DialogLayer and starts its entrance. The layer owns
 * the content from then on, animates a picture of it while it comes or goes, and deletes itself
 * once faded out. Action buttons find their layer through the static close, so the box never needs
 * a pointer to it.
 */
#include "widgets/dialog_host.h"

#include "widgets/common_filter.h"
#include "widgets/modal_layer.h"
#include "widgets/theme.h"
#include "widgets/units.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace nuvora {

namespace {

// Maps a role name to its theme colour; a name missing from the table falls back to onSurface, so
// a misspelt role still gives readable text.
QRgb roleColor(const QString& role) {
    using namespace theme::role;
    static const QHash<QString, QRgb> roles{
        {"primary", primary},     {"onPrimary", onPrimary},
        {"secondary", secondary}, {"tertiary", tertiary},
        {"error", error},         {"onSurface", onSurface},
        {"outline", outline},     {"onSurfaceVariant", onSurfaceVariant},
    };
    return roles.value(role, onSurface);
}

QString messageHtml(const QList<DialogTextPart>& parts) {
    QString html;
    for (const DialogTextPart& part : parts) {
        // Escaping has to come before the line breaks are inserted, or the inserted tags would be
        // escaped too and show up as text.
        QString run = part.text.toHtmlEscaped().replace('\n', "<br>");
        if (part.underline)
            run = "<u>" + run + "</u>";
        // The two-argument arg() fills both places in one pass, so a "%1" inside the message text
        // is left as it is. name() gives the colour as #rrggbb, without alpha.
        if (part.colorRole)
            run = QStringLiteral("<span style=\"color:%1\">%2</span>")
                      .arg(QColor::fromRgba(roleColor(*part.colorRole)).name(), run);
        html += run;
    }
    return html;
}

// The barrier, the blurred picture beneath and the dialog box. While the box
// comes in or goes, a picture of it is drawn faded and scaled in its place.
class DialogLayer final : public ModalLayer {
public:
    // Takes ownership of content by becoming its parent. A null beneath is allowed; painting then
    // skips the picture and draws the barrier alone.
    DialogLayer(QWidget* content, bool dismissible, QImage beneath)
        : _content(content)
        , _dismissible(dismissible)
        , _beneath(std::move(beneath)) {
        content->setParent(this);
        // Content that re-measures itself later (its own layout at new units) is placed again.
        content->installEventFilter(this);
        setAccessibleName(QStringLiteral("Dismiss")); // the barrier's label
        _animation = new QVariantAnimation(this);
        // _progress runs from 0 (absent) to 1 (fully shown), and painting derives every opacity
        // and the scale from it.
        connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            _progress = value.toDouble();
            update();
        });
    }

    // Lays the box out at its final place, photographs it and hides the real widget, so that only
    // the picture moves. It needs the layer's size, so it is called after the host has been given
    // the layer.
    void enter() {
        layoutContent();
        _shot = _content->grab();
        _content->hide();
        _animation->setDuration(int(CommonDialogHost::openTime.count()));
        _animation->setStartValue(0.0);
        _animation->setEndValue(1.0);
        _animation->setEasingCurve(QEasingCurve::OutCubic);
        connect(_animation, &QAbstractAnimation::finished, this, [this] {
            // If the layer is already closing, its picture must stay; showing the real box here
            // would put it back in the middle of the fade.
            if (isClosing())
                return;
            _shot = QPixmap();
            _content->show();
            // Focus can only be given now, as a hidden widget cannot take it.
            _content->setFocus();
        });
        _animation->start();
    }

    bool handleBack() override {
        if (_dismissible)
            finish(std::nullopt);
        return true; // a dialog that cannot be dismissed keeps the attempt from the page
    }

protected:
    void unitsChanged() override { layoutContent(); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A LayoutRequest reaches the content when its own layout was invalidated, so its size
        // hint may have changed and the box needs centring again.
        if (watched == _content && event->type() == QEvent::LayoutRequest)
            layoutContent();
        return ModalLayer::eventFilter(watched, event);
    }
    // The reverse of enter: the real box is swapped for a fresh picture, which fades at full size.
    // Clearing _entering is what switches painting from the scaled entrance to the plain fade.
    void leave() override {
        _entering = false;
        _shot = _content->grab();
        _content->hide();
        _animation->stop();
        // Drops all the entrance's connections to this layer, including the handler that would
        // show the box again. That also removes the progress handler, hence the new connection
        // right after.
        _animation->disconnect(this);
        connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            _progress = value.toDouble();
            update();
        });
        _animation->setDuration(int(CommonDialogHost::closeTime.count()));
        _animation->setStartValue(_progress);
        _animation->setEndValue(0.0);
        _animation->setEasingCurve(QEasingCurve::Linear);
        // The layer ends its own life here, taking the content with it, so neither may be used
        // once the fade is over.
        connect(_animation, &QAbstractAnimation::finished, this, &QObject::deleteLater);
        _animation->start();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!_beneath.isNull()) {
            // The blurred picture fades in over the live canvas instead of replacing it at once.
            painter.setOpacity(_progress);
            painter.drawImage(rect(), _beneath);
            painter.setOpacity(1);
        }
        // The barrier darkens with the progress: at 0.5 its alpha is 107 * 0.5 = 53.5, rounded to
        // 54.
        painter.fillRect(rect(),
                         QColor(0, 0, 0, int(std::lround(CommonDialogHost::barrierAlpha * _progress))));
        // Without a picture the animation is at rest and the real content widget paints itself as
        // a child.
        if (_shot.isNull())
            return;
        // Coming in the box grows from 80 % as it fades in; going it only fades.
        const double scale = _entering ? 0.8 + 0.2 * _progress : 1.0;
        // The box shrinks about its own centre. At an entrance progress of 0.5 the scale is 0.9,
        // so a box of 300 by 200 is drawn as 270 by 180.
        QRectF box(_content->geometry());
        const QPointF centre = box.center();
        box.setSize(box.size() * scale);
        box.moveCenter(centre);
        // Coming in, the box is opaque after the first 0.3 of the progress: 0.15 gives half
        // opacity, and from 0.3 on the clamp holds it at 1.
        painter.setOpacity(std::clamp(_entering ? _progress / 0.3 : _progress, 0.0, 1.0));
        // The source rectangle is in the pixmap's own pixels and the target in widget coordinates,
        // so the picture keeps its size on high-density screens.
        painter.drawPixmap(box, _shot, QRectF(_shot.rect()));
    }
    void resizeEvent(QResizeEvent*) override { layoutContent(); }
    // Mouse and wheel events are accepted so that they do not travel on to what lies beneath.
    // Presses inside the box that no child handled end up here too, so the geometry is checked; it
    // is valid even while the box is hidden behind its picture.
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (_dismissible && !_content->geometry().contains(event->position().toPoint()))
            finish(std::nullopt);
    }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }

private:
    // Centres the content at its preferred size, cut down to the layer less its margins. At one
    // pixel per unit a layer 400 wide leaves 320, so a hint of 348 becomes 320.
    void layoutContent() {
        const Units& u = units();
        const QRect room = rect().adjusted(u.px(40), u.px(24), -u.px(40), -u.px(24));
        QSize size = _content->sizeHint().boundedTo(room.size());
        // A widget with no layout or hint of its own reports an invalid size; it gets all the
        // room.
        if (!size.isValid())
            size = room.size();
        QRect box(QPoint(), size);
        box.moveCenter(rect().center());
        _content->setGeometry(box);
    }

    QWidget* _content;
    const bool _dismissible;
    const QImage _beneath;
    QVariantAnimation* _animation = nullptr;
    QPixmap _shot;
    double _progress = 0;
    bool _entering = true;
};

// A task that is already complete with no result, for the path where no layer exists to answer.
QCoro::Task<std::optional<QVariant>> dismissed() {
    co_return std::nullopt;
}

// The box of a DialogContent. Its lengths and fonts follow the units.
class ContentBox final : public QFrame {
public:
    // Builds the widgets first and sizes them last, since applyUnits measures the message. The
    // title and the button row exist only when the content has them, so their pointers may stay
    // null.
    explicit ContentBox(const DialogContent& content) {
        setAutoFillBackground(false);
        _column = new QVBoxLayout(this);
        if (!content.title.isEmpty()) {
            _title = new QLabel(content.title, this);
            _title->setObjectName("dialogTitle");
            _title->setWordWrap(true);
            _column->addWidget(_title);
        }
        _message = new QLabel(this);
        _message->setObjectName("dialogMessage");
        _message->setTextFormat(Qt::RichText);
        _message->setText(messageHtml(content.message));
        _message->setWordWrap(true);
        _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        _scroll = new QScrollArea(this);
        _scroll->setObjectName("dialogMessageBox");
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setWidgetResizable(true);
        _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _scroll->setWidget(_message);
        _scroll->viewport()->setAutoFillBackground(false);
        // Must follow setWidget, which turns the background fill of its widget on; the rounded
        // surface painted by the box should show through.
        _message->setAutoFillBackground(false);
        _column->addWidget(_scroll);
        if (!content.actions.empty()) {
            _row = new QHBoxLayout;
            _row->addStretch();
            for (const DialogAction& action : content.actions) {
                auto* button = new QPushButton(action.label, this);
                button->setFlat(true);
                button->setCursor(Qt::PointingHandCursor);
                QPalette palette = button->palette();
                palette.setColor(QPalette::ButtonText, QColor::fromRgba(theme::role::primary));
                button->setPalette(palette);
                if (action.closes()) {
                    // Copied out of the action, because the button outlives the DialogContent it
                    // was built from.
                    const QVariant result = *action.result;
                    connect(button, &QPushButton::clicked, this,
                            [this, result] { CommonDialogHost::close(this, result); });
                } else if (action.onPressed) {
                    // Such a button runs its callback and leaves the dialog open, unless the
                    // callback closes it.
                    connect(button, &QPushButton::clicked, this, action.onPressed);
                }
                _row->addWidget(button);
                _buttons.append(button);
            }
            _column->addLayout(_row);
        }
        // Runs after every child exists, as it sets fonts on the title, message and buttons
        // together.
        applyUnits();
        // Connected before the layer exists, so the layer places the box as re-measured here.
        connect(&units(), &Units::changed, this, [this] { applyUnits(); });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(theme::role::surfaceContainerHigh));
        const double radius = units().r(28);
        painter.drawRoundedRect(rect(), radius, radius);
    }

private:
    // Reapplies all lengths and fonts for the current units. The message font is set before its
    // height is asked for, because heightForWidth wraps the text with the font in force.
    void applyUnits() {
        const Units& u = units();
        const TextTheme& text = Theme::textTheme();
        _column->setContentsMargins(u.px(24), u.px(24), u.px(24), u.px(18));
        _column->setSpacing(u.px(16));
        if (_title)
            _title->setFont(text.headlineSmall.font());
        _message->setFont(text.labelLarge.font());
        const int boxWidth = u.px(CommonDialogHost::messageWidth);
        const int textHeight = _message->heightForWidth(boxWidth);
        // The scroll area is as tall as the wrapped text, within 1 and the maximum. At one pixel
        // per unit a text 120 high gets 120, while one of 500 gets 200 and scrolls.
        _scroll->setFixedSize(boxWidth,
                              std::min(std::max(textHeight, 1), u.px(CommonDialogHost::messageMaxHeight)));
        if (_row)
            _row->setSpacing(u.px(8));
        for (QPushButton* button : std::as_const(_buttons))
            button->setFont(text.labelLarge.font());
        update();
    }

    QVBoxLayout* _column = nullptr;
    QLabel* _title = nullptr;
    QLabel* _message = nullptr;
    QScrollArea* _scroll = nullptr;
    QHBoxLayout* _row = nullptr;
    QList<QPushButton*> _buttons;
};

} // namespace

CommonDialogHost::CommonDialogHost(OverlayHost* host, QObject* parent)
    : QObject(parent)
    , _host(host) {}

QCoro::Task<std::optional<QVariant>> CommonDialogHost::show(DialogContent content) {
    return showWidget(new ContentBox(content), content.dismissible);
}

QCoro::Task<std::optional<QVariant>> CommonDialogHost::showWidget(QWidget* content, bool dismissible) {
    // The overlay host is gone. The content was handed over with the call, so it is deleted here,
    // and the caller sees the same empty answer as for a dismissal.
    if (!_host) {
        delete content;
        return dismissed();
    }
    // The picture beneath is taken before the layer covers it.
    QImage beneath = commonFilterGrab(_host->canvas());
    auto* layer = new DialogLayer(content, dismissible, std::move(beneath));
    // The answer is taken before the layer is shown, so it is in hand before anything can close
    // the dialog.
    QCoro::Task<std::optional<QVariant>> answer = layer->answer();
    _host->show(layer);
    layer->enter();
    return answer;
}

bool CommonDialogHost::close(const QWidget* widget, QVariant result) {
    auto* layer = ModalLayer::enclosing(widget);
    // The cast limits this to dialogs: a widget in no layer, or in another kind of modal layer,
    // gives false and nothing is closed.
    if (!dynamic_cast<DialogLayer*>(layer))
        return false;
    return ModalLayer::closeFrom(widget, std::move(result));
}

} // namespace nuvora
