#pragma once

#include "widgets/overlay_host.h"

#include <QCoro/QCoroTask>
#include <QVariant>

#include <optional>

namespace nuvora {

struct SideDrawerOptions {
    double width = 304; // design units
    bool enableDrag = true;
};

class SideDrawer final {
public:
    // Slides `content` (the drawer takes it) in from the left edge of the
    // canvas. A click beside it, a back attempt or a drag to the left closes
    // it; answers the value it is closed with, none when dismissed.
    static QCoro::Task<std::optional<QVariant>> open(OverlayHost* host, QWidget* content,
                                                     SideDrawerOptions options = {});
};

} // namespace nuvora
