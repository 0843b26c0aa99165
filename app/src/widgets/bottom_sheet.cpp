/*
 * Maps the sheet options onto a bottom-edge PanelLayer, and closes such a panel from a widget
 * inside it.
 */
#include "widgets/bottom_sheet.h"

namespace nuvora {

QCoro::Task<std::optional<QVariant>> BottomSheet::show(OverlayHost* host, QWidget* content,
                                                       BottomSheetOptions options) {
    PanelLayer::Settings settings;
    settings.edge = PanelLayer::Edge::bottom;
    settings.dismissible = options.dismissible;
    settings.enableDrag = options.enableDrag;
    return PanelLayer::present(host, content, settings);
}

bool BottomSheet::close(const QWidget* widget, QVariant result) {
    // A null cast covers both no enclosing layer and one that isn't a panel, which stays open.
    if (!dynamic_cast<PanelLayer*>(ModalLayer::enclosing(widget)))
        return false;
    return ModalLayer::closeFrom(widget, std::move(result));
}

} // namespace nuvora
