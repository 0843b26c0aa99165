/*
 * Keeps the one factor that turns design lengths into pixels. setCanvasBox() derives it from the
 * fitted box, and setScale() stores it and emits changed() so that widgets can measure again.
 */
#include "widgets/units.h"

#include "widgets/theme.h"

#include <algorithm>
#include <cmath>

namespace nuvora {

Units& Units::instance() {
    // Never destroyed: widgets that outlive main's locals may still ask.
    static Units* const units = new Units;
    return *units;
}

Units& units() {
    return Units::instance();
}

int Units::px(double v) const {
    return static_cast<int>(std::lround(v * _scale));
}

QSizeF Units::fit(QSizeF available) {
    if (available.isEmpty()) {
        return {};
    }
    // The smaller ratio wins so that both sides fit: 750 x 766 gives min(2, 1) = 1 and a box of
    // 375 x 766.
    const double factor = std::min(available.width() / designWidth, available.height() / designHeight);
    return {designWidth * factor, designHeight * factor};
}

void Units::setCanvasBox(QSizeF box) {
    _box = box;
    if (box.height() > 0) {
        setScale(box.height() / designHeight);
    }
}

void Units::setScale(double scale) {
    // The negated test also refuses NaN, which a plain `scale <= 0` would let through.
    if (!(scale > 0) || scale == _scale) {
        return;
    }
    _scale = scale;
    emit changed();
}

QFont Units::font(double sp, int weight) const {
    QFont font(Theme::fontFamilies());
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(sp * _scale))));
    font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
    return font;
}

} // namespace nuvora
