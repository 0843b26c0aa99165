#pragma once

// A progress ring: a rotating arc while the progress is unknown, else an arc
// of the progress's share of the circle. It animates only while visible.

#include <QColor>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace nuvora {

class Spinner final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Spinner)

public:
    // Logical pixels; the caller scales them.
    explicit Spinner(double diameter = 36, double strokeWidth = 4, QWidget* parent = nullptr);

    void setDiameter(double diameter);
    void setStrokeWidth(double width);
    void setColor(const QColor& color);
    // 0..1 (clamped) for a determinate ring; none for an indeterminate one.
    void setProgress(std::optional<double> progress);

    double diameter() const { return _diameter; }
    double strokeWidth() const { return _stroke; }
    QColor color() const { return _color; }
    std::optional<double> progress() const { return _progress; }
    // Whether the arc is turning now.
    bool isAnimating() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void updateAnimation();

    double _diameter;
    double _stroke;
    QColor _color;
    std::optional<double> _progress;
    QVariantAnimation* _turn;
    double _phase = 0; // 0..1 through one turn cycle
};

// The shared loading mark of the lists: a 20 w ring of stroke 2, centred in
// whatever room it is given.
class CommonLoading final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonLoading)

public:
    static constexpr double size = 20; // design units (w)
    static constexpr double stroke = 2;

    explicit CommonLoading(QWidget* parent = nullptr);

    Spinner* spinner() const { return _spinner; }
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void place();

    Spinner* _spinner;
};

} // namespace nuvora
