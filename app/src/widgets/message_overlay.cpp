/*
 * Paints the current messages as a column of rounded boxes over the canvas. New messages replace
 * the stored list and trigger a restack and a repaint; the boxes are not stored but measured
 * afresh from the list, the widget's width and the current units at each paint. An event filter on
 * the canvas keeps the overlay the same size as its parent and puts the stacking order right when
 * children are added.
 */
#include "widgets/message_overlay.h"

#include "widgets/overlay_host.h"
#include "widgets/toast.h"
#include "widgets/units.h"

#include <QColor>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>

namespace nuvora {

namespace {

// The plain toast's box measures.
constexpr double padX = 16;
constexpr double padY = 10;
constexpr double fontSize = 15;
constexpr double radius = 10;

} // namespace

MessageOverlay::MessageOverlay(QWidget* canvas)
    : QWidget(canvas) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(canvas->rect());
    canvas->installEventFilter(this);
    // Box sizes and the font derive from the units, so a change there needs only a repaint.
    connect(&units(), &Units::changed, this, qOverload<>(&QWidget::update));
    restack();
    show();
}

void MessageOverlay::setMessages(const QList<CommonMessage>& messages) {
    if (messages == _messages)
        return;
    _messages = messages;
    restack();
    update();
}

QList<QRectF> MessageOverlay::boxes() const {
    const Units& u = units();
    const QFontMetrics metrics(u.font(fontSize));
    // The widest a text line may get before it wraps: the padding on both sides and 40 units more
    // are held back, and the floor of 1 keeps the width positive on a very narrow canvas. With one
    // pixel per unit, a width of 400 leaves 400 - 32 - 40 = 328.
    const int maxText = std::max(1, int(width() - 2 * u.w(padX) - u.w(40)));
    QList<QRectF> found;
    double top = u.h(topInset);
    for (const CommonMessage& message : _messages) {
        const QRect text = metrics.boundingRect(QRect(0, 0, maxText, 100000), Qt::TextWordWrap, message.text);
        QRectF box(0, top, text.width() + 2 * u.w(padX), text.height() + 2 * u.h(padY));
        box.moveLeft((width() - box.width()) / 2);
        found.append(box);
        // With one pixel per unit, a 20 high text in the first box spans 16 to 56, so the next box
        // starts at 64.
        top = box.bottom() + u.h(gap);
    }
    return found;
}

bool MessageOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        // A new child of the canvas lands on top; overlay layers raise themselves.
        else if (event->type() == QEvent::ChildAdded)
            QTimer::singleShot(0, this, &MessageOverlay::restack);
    }
    return QWidget::eventFilter(watched, event);
}

void MessageOverlay::restack() {
    QWidget* canvas = parentWidget();
    if (!canvas)
        return;
    raise();
    // The layers go back on top in the order they had among themselves.
    QList<OverlayLayer*> layers;
    // The layers are gathered before any is raised, because raise() reorders the very list walked
    // here. Raising them bottom first keeps their order: of A below B, A goes up first and B lands
    // above it again.
    for (QObject* child : canvas->children()) // bottom first
        if (auto* layer = qobject_cast<OverlayLayer*>(child))
            layers.append(layer);
    for (OverlayLayer* layer : std::as_const(layers))
        layer->raise();
}

void MessageOverlay::paintEvent(QPaintEvent*) {
    if (_messages.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Units& u = units();
    painter.setFont(u.font(fontSize));
    // One box per message in the same order, so the index serves both lists.
    const QList<QRectF> placed = boxes();
    for (qsizetype i = 0; i < placed.size(); ++i) {
        const QRectF& box = placed[i];
        QPainterPath path;
        path.addRoundedRect(box, u.r(radius), u.r(radius));
        painter.fillPath(path, QColor::fromRgba(ToastHelper::plainColor));
        painter.setPen(Qt::white);
        painter.drawText(box.adjusted(u.w(padX), u.h(padY), -u.w(padX), -u.h(padY)),
                         Qt::AlignCenter | Qt::TextWordWrap, _messages[i].text);
    }
}

} // namespace nuvora
