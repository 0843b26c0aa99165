#pragma once

#include <QFont>
#include <QObject>
#include <QSizeF>

namespace nuvora {

// Design lengths to logical pixels. The screens are drawn for a 375 x 766
// canvas that the window fits into its box; every length inside the canvas is
// multiplied by one factor, the fitted box's height over 766. It is taken from
// the fit function's real box, never from a rounded widget width (365/375 is
// not 746/766). The window's 40-px header and the tray are not scaled.
class Units final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Units)

public:
    static constexpr double designWidth = 375.0;
    static constexpr double designHeight = 766.0;

    static Units& instance();

    double scale() const { return _scale; }
    // Width, height, radius and font units: all the one canvas factor.
    double w(double v) const { return v * _scale; }
    double h(double v) const { return v * _scale; }
    double r(double v) const { return v * _scale; }
    double sp(double v) const { return v * _scale; }
    // A design length in whole logical pixels (rounded to nearest).
    int px(double v) const;

    // The largest box of the design's aspect inside `available`, centred by
    // the caller; the value to hand to setCanvasBox unrounded.
    static QSizeF fit(QSizeF available);

    // The box the canvas was fitted into; changed() follows when the factor moves.
    void setCanvasBox(QSizeF box);
    QSizeF canvasBox() const { return _box; }
    // Sets the factor directly (galleries and tests); ignored unless positive.
    void setScale(double scale);

    // A font of `sp` font units in whole pixels, never in points, so the
    // desktop's text scaling leaves the layout alone. Family: the theme's.
    QFont font(double sp, int weight = 400) const;

signals:
    void changed();

private:
    Units() = default;

    double _scale = 1.0;
    QSizeF _box{designWidth, designHeight};
};

// The process-wide units (UI thread only).
Units& units();

} // namespace nuvora
