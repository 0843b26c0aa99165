#pragma once

#include "widgets/overlay_host.h"
#include "widgets/panel_layer.h"

#include <QCoro/QCoroTask>
#include <QVariant>

#include <optional>

namespace nuvora {

struct BottomSheetOptions {
    // A click on the barrier closes the sheet (a back attempt always does).
    bool dismissible = true;
    // Dragging the sheet down past half its height, or flicking it, closes it.
    bool enableDrag = true;
};

class BottomSheet final {
public:
    // Shows `content` (the sheet takes it) at the bottom of the canvas; answers
    // the value it is closed with, none when dismissed.
    static QCoro::Task<std::optional<QVariant>> show(OverlayHost* host, QWidget* content,
                                                     BottomSheetOptions options = {});
    // Closes the sheet or drawer holding `widget` with `result`; false when none does.
    static bool close(const QWidget* widget, QVariant result);
};

} // namespace nuvora
