/*
 * Keeps a stack of layers over a canvas widget and decides which one is on top and which one
 * answers a back attempt. show() adds a layer to the guarded list that the other methods walk in
 * order, bottom first. A closing layer stays in that list and keeps following canvas resizes until
 * it is destroyed, but layers() and topModal() already pass over it.
 */
#include "widgets/overlay_host.h"

#include "widgets/units.h"

#include <QEvent>

namespace nuvora {

OverlayLayer::OverlayLayer(Kind kind)
    : _kind(kind) {
    // Connected after the content the layer was built around, so the content
    // has re-measured itself by the time the layer asks it.
    connect(&units(), &Units::changed, this, [this] { unitsChanged(); });
}

// Nothing clears the flag again, so closing is one-way.
void OverlayLayer::markClosing() {
    _closing = true;
    // Clicks during the closing transition reach what comes back beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

OverlayHost::OverlayHost(QWidget* canvas)
    : QObject(canvas)
    , _canvas(canvas) {
    canvas->installEventFilter(this);
}

OverlayHost* OverlayHost::of(const QWidget* widget) {
    // Climbs from the widget itself, so the nearest host wins. A host is a direct child of its
    // canvas, which is why deeper descendants are not searched.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* host = w->findChild<OverlayHost*>(QString(), Qt::FindDirectChildrenOnly))
            return host;
    }
    return nullptr;
}

void OverlayHost::show(OverlayLayer* layer) {
    if (!layer)
        return;
    _layers.removeAll(nullptr);
    _layers.append(layer);
    // Reparenting hides a widget, so show() has to come after it; the geometry is set in between
    // so that the layer first appears at full size.
    layer->setParent(_canvas);
    layer->setGeometry(_canvas->rect());
    layer->show();
    layer->raise();
    // The new layer was just raised over everything. Raising the toasts again in list order puts
    // them back on top and keeps their own order.
    raiseToasts();
    connect(layer, &QObject::destroyed, this, [this] {
        _layers.removeAll(nullptr);
        emit layersChanged();
    });
    emit layersChanged();
}

QList<OverlayLayer*> OverlayHost::layers(OverlayLayer::Kind kind) const {
    QList<OverlayLayer*> found;
    for (const auto& guard : _layers) {
        auto* layer = qobject_cast<OverlayLayer*>(guard.data());
        if (layer && layer->kind() == kind && !layer->isClosing())
            found.append(layer);
    }
    return found;
}

OverlayLayer* OverlayHost::topModal() const {
    const QList<OverlayLayer*> modal = layers(OverlayLayer::Kind::modal);
    return modal.isEmpty() ? nullptr : modal.back();
}

bool OverlayHost::handleBack() {
    OverlayLayer* top = topModal();
    return top && top->handleBack();
}

bool OverlayHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _canvas && event->type() == QEvent::Resize) {
        for (const auto& guard : std::as_const(_layers)) {
            if (auto* layer = qobject_cast<OverlayLayer*>(guard.data()))
                layer->setGeometry(_canvas->rect());
        }
    }
    return QObject::eventFilter(watched, event);
}

void OverlayHost::raiseToasts() {
    for (const auto& guard : std::as_const(_layers)) {
        auto* layer = qobject_cast<OverlayLayer*>(guard.data());
        if (layer && layer->kind() == OverlayLayer::Kind::toast)
            layer->raise();
    }
}

} // namespace nuvora
