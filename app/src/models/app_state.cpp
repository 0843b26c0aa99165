/*
 * Sorts view widths into layout classes, builds the starting state, and gives QSizeF the text and
 * hash its record needs.
 */
#include "models/app_state.h"

namespace nuvora {

// Both limits belong to the smaller class: 600 is mobile, 600.5 and 840 are laptop, 841 is
// desktop.
ViewMode viewModeOf(double width) {
    if (width <= 600)
        return ViewMode::mobile;
    if (width <= 840)
        return ViewMode::laptop;
    return ViewMode::desktop;
}

AppState AppState::initial(int version, Brightness brightness) {
    AppState state;
    state.version = version;
    state.brightness = brightness;
    return state;
}

void ValueTraits<QSizeF>::appendText(QString& out, const QSizeF& size) {
    out += u"Size(";
    detail::appendReal(out, size.width());
    out += u", ";
    detail::appendReal(out, size.height());
    out += u')';
}

std::size_t ValueTraits<QSizeF>::hash(const QSizeF& size) {
    return hashCombine(hashOf(size.width()), hashOf(size.height()));
}

} // namespace nuvora
