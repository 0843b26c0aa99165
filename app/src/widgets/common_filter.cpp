/*
 * Blurs an image with a Gaussian whose edges are mirrored, and can take that image from a widget.
 * The pixels are unpacked into premultiplied floats, a row pass writes its result transposed, and
 * a second pass over that result blurs the other direction and turns the picture upright again.
 * The floats are then rounded back into an image of the same size and ratio.
 */
#include "widgets/common_filter.h"

#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvora {

namespace {

// Weights for the offsets -radius to radius, cut off three sigmas out: sigma 5 gives radius 15 and
// 31 taps. `sigma` must be above zero because it is divided by; gaussianBlurMirrored returns
// before calling this otherwise.
std::vector<float> gaussianKernel(double sigma) {
    const int radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
    std::vector<float> kernel(2 * radius + 1);
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) {
        const double v = std::exp(-(i * i) / (2.0 * sigma * sigma));
        kernel[i + radius] = static_cast<float>(v);
        sum += v;
    }
    // Scaled to add up to 1, so the blur neither brightens nor darkens an area of one colour.
    for (auto& v : kernel) {
        v = static_cast<float>(v / sum);
    }
    return kernel;
}

// Index into [0, n) with the edge mirrored, the border sample included once more.
int mirror(int i, int n) {
    if (n == 1) {
        return 0;
    }
    // With n = 4 the period is 8: -1 becomes 7 and then 0, and 5 becomes 2. The remainder also
    // folds back indexes several widths away, as happens when the kernel is wider than the
    // picture.
    const int period = 2 * n;
    i %= period;
    if (i < 0) {
        i += period;
    }
    return i < n ? i : period - 1 - i;
}

// Blurs every row of `in` (width x height, four floats a pixel) into `out`
// transposed (height x width), so two calls blur both directions while every
// read runs along a row. Each row is padded with its mirrored edges once, then
// the taps are summed as whole shifted rows (a loop the compiler vectorises).
void blurRowsTransposed(const std::vector<float>& in, std::vector<float>& out, int width, int height,
                        const std::vector<float>& kernel) {
    const int radius = static_cast<int>(kernel.size() / 2);
    const size_t rowFloats = static_cast<size_t>(width) * 4;
    std::vector<float> padded((static_cast<size_t>(width) + 2 * radius) * 4);
    std::vector<float> acc(rowFloats);
    for (int y = 0; y < height; ++y) {
        const float* row = &in[static_cast<size_t>(y) * rowFloats];
        for (int i = 0; i < width + 2 * radius; ++i) {
            const float* px = row + static_cast<size_t>(mirror(i - radius, width)) * 4;
            std::copy(px, px + 4, &padded[static_cast<size_t>(i) * 4]);
        }
        std::fill(acc.begin(), acc.end(), 0.0f);
        // Tap k starts k pixels into the padded row, so output pixel x gathers the input pixels x
        // - radius to x + radius.
        for (size_t k = 0; k < kernel.size(); ++k) {
            const float weight = kernel[k];
            const float* shifted = &padded[k * 4];
            float* sum = acc.data();
            for (size_t i = 0; i < rowFloats; ++i) {
                sum[i] += shifted[i] * weight;
            }
        }
        for (int x = 0; x < width; ++x) {
            std::copy(&acc[static_cast<size_t>(x) * 4], &acc[static_cast<size_t>(x) * 4] + 4,
                      &out[(static_cast<size_t>(x) * height + y) * 4]);
        }
    }
}

} // namespace

QImage gaussianBlurMirrored(const QImage& image, double sigma) {
    if (image.isNull()) {
        return {};
    }
    QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const double pixelSigma = sigma * src.devicePixelRatio();
    // Written as a negation so that NaN also ends here, with the converted but unblurred image.
    if (!(pixelSigma > 0)) {
        return src;
    }
    const int width = src.width();
    const int height = src.height();
    std::vector<float> a(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            float* px = &a[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = static_cast<float>(qAlpha(line[x]));
            px[1] = static_cast<float>(qRed(line[x]));
            px[2] = static_cast<float>(qGreen(line[x]));
            px[3] = static_cast<float>(qBlue(line[x]));
        }
    }
    std::vector<float> b(a.size());
    const auto kernel = gaussianKernel(pixelSigma);
    blurRowsTransposed(a, b, width, height, kernel);
    // The sizes are swapped because `b` holds the picture transposed: its rows are `height` pixels
    // long.
    blurRowsTransposed(b, a, height, width, kernel);

    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(src.devicePixelRatio());
    const auto clamp8 = [](float v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const float* px = &a[(static_cast<size_t>(y) * width + x) * 4];
            const int alpha = clamp8(px[0]);
            // Channels are rounded separately, so each colour is capped at alpha to keep the pixel
            // valid as premultiplied.
            line[x] = qRgba(std::min(clamp8(px[1]), alpha), std::min(clamp8(px[2]), alpha),
                            std::min(clamp8(px[3]), alpha), alpha);
        }
    }
    return out;
}

QImage commonFilterGrab(QWidget* widget) {
    if (!widget) {
        return {};
    }
    return commonFilter(widget->grab().toImage());
}

} // namespace nuvora
