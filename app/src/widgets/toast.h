#pragma once

// The client's toasts over the canvas: the success toast (clicks pass
// through), the loading toast (blocks clicks beneath until dismissed) and the
// plain text toast, which replaces any toast shown, a loading one included.

#include "controller/shell.h"
#include "widgets/overlay_host.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>

namespace nuvora {

// Closes the loading toast it wraps. Copies close the same toast; closing one
// that is already gone (dismissed, replaced, timed out) does nothing.
class SafeToastFuture final {
public:
    SafeToastFuture() = default;
    void dismiss() const;
    bool isShown() const;

private:
    friend class ToastHelper;
    explicit SafeToastFuture(OverlayLayer* layer)
        : _layer(layer) {}
    QPointer<QObject> _layer; // base guard: read safely while the toast is being destroyed
};

class ToastHelper final : public QObject, public Toaster {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ToastHelper)

public:
    static constexpr QRgb successColor = 0xCC191D30;
    static constexpr std::chrono::milliseconds successDuration{2300};
    static constexpr QRgb loadingColor = 0xB3000000; // black at 70 %
    static constexpr std::chrono::milliseconds loadingFade{200};
    static constexpr std::chrono::hours loadingDefault{24};
    static constexpr QRgb plainColor = 0xDE000000; // black at 87 %
    static constexpr std::chrono::milliseconds plainDuration{2000};
    static constexpr std::chrono::milliseconds plainFade{250};

    explicit ToastHelper(OverlayHost* host, QObject* parent = nullptr);

    // The success image above `text`, centred for 2.3 s; clicks pass through.
    void successToast(const QString& text, Qt::Alignment textAlign = Qt::AlignHCenter);
    // The loading toast, blocking clicks beneath until dismissed or `duration` ends.
    SafeToastFuture showManualLoading(std::chrono::milliseconds duration = loadingDefault);
    // The plain toast: `text` centred for 2 s in place of every toast shown.
    void toast(const QString& text) override;
    // Closes every toast shown.
    void dismissAll();

private:
    QPointer<OverlayHost> _host;
};

} // namespace nuvora
