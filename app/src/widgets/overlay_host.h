#pragma once

// Layers over the canvas: dialogs, sheets, drawers and toasts. Each layer is a
// child widget of the canvas filling it (never a window of its own), so it
// stays inside the canvas, can blur what lies beneath and is driven by QTest
// without a window manager. Modal layers stack in the order shown; toasts stay
// above them all.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace nuvora {

class OverlayHost;

class OverlayLayer : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OverlayLayer)

public:
    enum class Kind { modal, toast };

    explicit OverlayLayer(Kind kind);

    Kind kind() const { return _kind; }
    // Leaving (its closing transition runs): it no longer counts as shown.
    bool isClosing() const { return _closing; }
    // A back attempt reached this layer as the top-most modal one. Answers
    // whether the layer took it (closing itself, or refusing to close); a layer
    // that does not take it lets the attempt reach the page.
    virtual bool handleBack() { return false; }

protected:
    void markClosing();
    // The units changed while it is shown: lay out again at the new scale.
    // Layers that draw everything at paint time only need the repaint.
    virtual void unitsChanged() { update(); }

private:
    const Kind _kind;
    bool _closing = false;
};

class OverlayHost final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OverlayHost)

public:
    // Lives as a child of `canvas`.
    explicit OverlayHost(QWidget* canvas);

    // The host over the canvas that holds `widget`, or null.
    static OverlayHost* of(const QWidget* widget);

    QWidget* canvas() const { return _canvas; }
    // Shows `layer` over the canvas (the canvas takes it): a modal layer above
    // every other modal one, a toast above everything.
    void show(OverlayLayer* layer);
    // The layers shown and not leaving, bottom first.
    QList<OverlayLayer*> layers(OverlayLayer::Kind kind) const;
    OverlayLayer* topModal() const;
    // A back attempt: the top-most modal layer's answer; false with none.
    bool handleBack();

signals:
    void layersChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void raiseToasts();

    QWidget* _canvas;
    // Guards of the base type: a layer may be asked about while it is being
    // destroyed, when it is no longer an OverlayLayer (qobject_cast says so).
    QList<QPointer<QObject>> _layers;
};

} // namespace nuvora
