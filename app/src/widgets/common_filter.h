#pragma once

#include <QImage>

class QWidget;

namespace nuvora {

// The blur behind dialogs and sheets: a separable Gaussian of standard
// deviation 5 logical pixels in both directions, edges mirrored (the border
// pixel repeats outward: ...c b a | a b c...), so the borders keep their colour
// instead of fading to transparent.
inline constexpr double commonFilterSigma = 5.0;

// Blurs `image` with `sigma` logical pixels (times the image's device pixel
// ratio); the result is premultiplied ARGB32 with the same size and ratio.
QImage gaussianBlurMirrored(const QImage& image, double sigma);
inline QImage commonFilter(const QImage& image) {
    return gaussianBlurMirrored(image, commonFilterSigma);
}

// A grab of the widget (with its children) passed through commonFilter.
QImage commonFilterGrab(QWidget* widget);

} // namespace nuvora
