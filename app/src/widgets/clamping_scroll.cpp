#include "widgets/clamping_scroll.h"

#include <QAbstractScrollArea>
#include <QScroller>
#include <QScrollerProperties>

#include <algorithm>
#include <cmath>

namespace nuvora {

namespace {

// The platform scroller's deceleration: ln(0.78) / ln(0.9), its inflexion and
// friction, as the fling of a clamping list uses them.
constexpr double decelerationRate = 2.358201;
constexpr double inflexion = 0.35;
constexpr double friction = 0.015;
constexpr double physicalCoefficient = 0.84 * 61774.04968; // gravity in inches, per density

double splineDeceleration(double velocity) {
    return std::log(inflexion * std::abs(velocity) / (friction * physicalCoefficient));
}

} // namespace

SettleMotion NextClampingScrollPhysics::clampingFling(const ScrollMetrics& position, double velocity) {
    SettleMotion motion;
    motion.kind = SettleMotion::Kind::fling;
    motion.start = position.pixels;
    motion.velocity = velocity;
    if (velocity == 0) {
        motion.end = position.pixels;
        return motion;
    }
    const double spline = splineDeceleration(velocity);
    const double duration = std::exp(spline / (decelerationRate - 1.0));
    const double distance =
        friction * physicalCoefficient * std::exp(decelerationRate / (decelerationRate - 1.0) * spline);
    const double unclamped = position.pixels + std::copysign(distance, velocity);
    motion.end = std::clamp(unclamped, position.minScrollExtent, position.maxScrollExtent);
    // Stopped at an edge: the time shrinks with the travel that is left.
    motion.duration = distance > 0 ? duration * std::abs(motion.end - motion.start) / distance : 0;
    return motion;
}

std::optional<SettleMotion> NextClampingScrollPhysics::createBallisticMotion(const ScrollMetrics& position,
                                                                             double velocity) const {
    const bool beyondEnd = position.pixels > position.maxScrollExtent;
    const bool beforeStart = position.pixels < position.minScrollExtent;
    if (beyondEnd || beforeStart) {
        // Start on the edge itself, so the list is there at once.
        const double edge = beyondEnd ? position.maxScrollExtent : position.minScrollExtent;
        SettleMotion spring;
        spring.kind = SettleMotion::Kind::spring;
        spring.start = edge;
        spring.end = edge;
        spring.velocity = std::min(0.0, velocity);
        return spring;
    }
    if (std::abs(velocity) < _tolerance.velocity)
        return std::nullopt;
    if (velocity > 0 && position.pixels >= position.maxScrollExtent)
        return std::nullopt;
    if (velocity < 0 && position.pixels <= position.minScrollExtent)
        return std::nullopt;
    return clampingFling(position, velocity);
}

void NextClampingScrollPhysics::apply(QAbstractScrollArea* area) {
    if (!area)
        return;
    // No gesture is grabbed: touch reaches the desktop as mouse and wheel
    // events; the scroller is configured for the motions it is asked for.
    QScroller* scroller = QScroller::scroller(area->viewport());
    QScrollerProperties properties = scroller->scrollerProperties();
    const QVariant off = QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff);
    properties.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy, off);
    properties.setScrollMetric(QScrollerProperties::VerticalOvershootPolicy, off);
    properties.setScrollMetric(QScrollerProperties::OvershootDragResistanceFactor, 0.0);
    properties.setScrollMetric(QScrollerProperties::OvershootDragDistanceFactor, 0.0);
    properties.setScrollMetric(QScrollerProperties::OvershootScrollDistanceFactor, 0.0);
    scroller->setScrollerProperties(properties);
}

} // namespace nuvora
