/*
 * Carries a modal layer's answer to whoever awaits it: finish() completes it once and starts the
 * departure, and the destructor answers none for a layer that went without finishing.
 */
#include "widgets/modal_layer.h"

namespace nuvora {

ModalLayer::ModalLayer()
    : OverlayLayer(Kind::modal) {}

ModalLayer::~ModalLayer() {
    _done.complete(std::nullopt);
}

ModalLayer* ModalLayer::enclosing(const QWidget* widget) {
    // The search starts at the widget itself, so a layer encloses itself.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* layer = qobject_cast<ModalLayer*>(const_cast<QWidget*>(w)))
            return layer;
    }
    return nullptr;
}

bool ModalLayer::closeFrom(const QWidget* widget, QVariant result) {
    ModalLayer* layer = enclosing(widget);
    if (!layer || layer->isClosing())
        return false;
    layer->finish(std::move(result));
    return true;
}

void ModalLayer::finish(std::optional<QVariant> result) {
    if (isClosing())
        return;
    _done.complete(std::move(result));
    markClosing();
    leave();
}

} // namespace nuvora
