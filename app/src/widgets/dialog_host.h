#pragma once

// Modal dialogs over the canvas: a black barrier of alpha 107 over a blurred
// picture of what lies beneath, the dialog fading and scaling in over 150 ms
// and fading out over 75 ms. The host of GlobalState's dialogs, and a widget
// form for screens that build their own content.

#include "state/global_state.h"
#include "widgets/overlay_host.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QVariant>

#include <chrono>
#include <optional>

namespace nuvora {

class CommonDialogHost final : public QObject, public DialogHost {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonDialogHost)

public:
    static constexpr int barrierAlpha = 107;
    static constexpr std::chrono::milliseconds openTime{150};
    static constexpr std::chrono::milliseconds closeTime{75};
    // The message box of a DialogContent, in design units: the width, and the
    // height beyond which it scrolls.
    static constexpr double messageWidth = 300;
    static constexpr double messageMaxHeight = 200;

    explicit CommonDialogHost(OverlayHost* host, QObject* parent = nullptr);

    // The title, the message in its scrolling box and the actions in a row.
    QCoro::Task<std::optional<QVariant>> show(DialogContent content) override;
    // Shows `content` (the dialog takes it) centred over the barrier. With
    // `dismissible` a click on the barrier, Esc and the back attempts dismiss
    // it (none); without, only `close` ends it.
    QCoro::Task<std::optional<QVariant>> showWidget(QWidget* content, bool dismissible = true);
    // Closes the dialog holding `widget` with `result`; false when none does.
    static bool close(const QWidget* widget, QVariant result);

private:
    QPointer<OverlayHost> _host;
};

} // namespace nuvora
