#pragma once

#include <QAbstractScrollArea>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace nuvora {

// The lists' scroll bar: drawn over the right edge of a scroll area's
// viewport, 8 thick with round ends, shown only while the list scrolls (and
// while its thumb is dragged). It drives the area's own vertical scroll bar,
// which it hides.
class CommonScrollBar final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonScrollBar)

public:
    static constexpr int thickness = 8;
    static constexpr double radius = 8;
    static constexpr int minThumbLength = 18;
    static constexpr std::chrono::milliseconds fadeDelay{600};

    // Lives as a child of `area`.
    explicit CommonScrollBar(QAbstractScrollArea* area);

    // The thumb in this widget's coordinates; empty when nothing scrolls.
    QRect thumbRect() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void place();
    void scrolled();
    void rangeChanged();

    QAbstractScrollArea* _area;
    QTimer _hide;
    int _dragOffset = -1; // where in the thumb the drag holds it; -1 when not dragging
};

} // namespace nuvora
