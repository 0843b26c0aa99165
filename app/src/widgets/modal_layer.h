#pragma once

#include "async/future.h"
#include "widgets/overlay_host.h"

#include <QCoro/QCoroTask>
#include <QVariant>

#include <optional>

namespace nuvora {

// A modal layer that answers a value: the one it is closed with, or none when
// it is dismissed (its barrier, a back attempt, a drag) or goes any other way.
// The answer arrives from the event loop.
class ModalLayer : public OverlayLayer {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ModalLayer)

public:
    ModalLayer();
    ~ModalLayer() override;

    // The modal layer that holds `widget`, or null.
    static ModalLayer* enclosing(const QWidget* widget);
    // Closes the layer that holds `widget` with `result`; false when none does.
    static bool closeFrom(const QWidget* widget, QVariant result);

    QCoro::Task<std::optional<QVariant>> answer() const { return _done.future(); }
    // Answers `result` and leaves; later calls do nothing.
    void finish(std::optional<QVariant> result);

protected:
    // Plays the leaving transition and then deletes the layer.
    virtual void leave() { deleteLater(); }

private:
    Completer<std::optional<QVariant>> _done;
};

} // namespace nuvora
