#pragma once

#include <functional>

class QWidget;

namespace nuvora {

// Runs `fn` once, from the event loop, right after `widget` has next been
// painted. Nothing runs when the widget goes before it is painted. A repaint
// is requested so a widget already shown does not wait for an unrelated one.
void afterNextPaint(QWidget* widget, std::function<void()> fn);

} // namespace nuvora
