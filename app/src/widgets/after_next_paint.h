#pragma once

#include <QList>

#include <functional>

class QWidget;

namespace nuvora {

// Runs `fn` once, from the event loop, right after `widget` has next been
// painted. Nothing runs when the widget goes before it is painted. A repaint
// is requested so a widget already shown does not wait for an unrelated one.
void afterNextPaint(QWidget* widget, std::function<void()> fn);
// Runs `fn` once, after the first of `widgets` (nulls skipped) is next painted:
// for a container whose opaque children cover it, so it gets no paint itself.
void afterNextPaint(const QList<QWidget*>& widgets, std::function<void()> fn);

} // namespace nuvora
