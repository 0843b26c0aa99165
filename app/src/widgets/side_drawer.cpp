/*
 * Opens a drawer by turning its options into PanelLayer settings with the left edge fixed; the
 * returned task is the one from PanelLayer::present.
 */
#include "widgets/side_drawer.h"

#include "widgets/panel_layer.h"

namespace nuvora {

QCoro::Task<std::optional<QVariant>> SideDrawer::open(OverlayHost* host, QWidget* content,
                                                      SideDrawerOptions options) {
    PanelLayer::Settings settings;
    settings.edge = PanelLayer::Edge::left;
    settings.drawerWidth = options.width;
    settings.enableDrag = options.enableDrag;
    return PanelLayer::present(host, content, settings);
}

} // namespace nuvora
