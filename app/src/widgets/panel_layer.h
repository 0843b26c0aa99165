#pragma once

#include "widgets/modal_layer.h"

#include <QElapsedTimer>
#include <QPointer>

class QVariantAnimation;

namespace nuvora {

class OverlayHost;

// A panel sliding in from an edge of the canvas over a barrier: the bottom
// sheet and the side drawer. A click on the barrier (when dismissible), a
// back attempt or a drag towards the edge past half the panel (or a quick
// flick) dismisses it.
class PanelLayer final : public ModalLayer {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PanelLayer)

public:
    enum class Edge { bottom, left };
    struct Settings {
        Edge edge = Edge::bottom;
        bool dismissible = true;
        bool enableDrag = true;
        // A drawer's width, in design units; a sheet takes its content's height
        // up to `maxHeightFraction` of the canvas.
        double drawerWidth = 304;
        double maxHeightFraction = 9.0 / 16.0;
        QColor barrier = QColor(0, 0, 0, 138);
    };

    PanelLayer(QWidget* content, Settings settings);

    // Shows `content` in a new panel on `host`; answers the value it closes with.
    static QCoro::Task<std::optional<QVariant>> present(OverlayHost* host, QWidget* content,
                                                        Settings settings);

    void enter();
    bool handleBack() override;
    // The panel's box at rest (tests and drag code).
    QRect panelRect() const;
    QWidget* panel() const { return _panel; }

protected:
    void leave() override;
    void unitsChanged() override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setProgress(double progress);
    void animateTo(double progress, int duration);
    double extent() const;

    Settings _settings;
    QWidget* _panel;
    QVariantAnimation* _animation;
    double _progress = 0;
    // Dragging: where the press was, along the closing axis, and since when.
    std::optional<double> _dragStart;
    double _dragStartProgress = 1;
    QElapsedTimer _dragClock;
    double _lastPos = 0;
    qint64 _lastAt = 0;
    double _velocity = 0;
};

} // namespace nuvora
