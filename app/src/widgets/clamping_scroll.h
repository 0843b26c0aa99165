#pragma once

// The list's scrolling physics: clamping, never past an edge. A list whose
// position lies beyond an edge (its content shrank) settles on that edge at
// once instead of springing back from where it was.

#include <memory>
#include <optional>

class QAbstractScrollArea;

namespace nuvora {

// Where a scroll position is, in pixels along the scroll direction.
struct ScrollMetrics {
    double pixels = 0;
    double minScrollExtent = 0;
    double maxScrollExtent = 0;
};

// Below these a motion is not worth starting (pixels, pixels per second).
struct ScrollTolerance {
    double distance = 1.0;
    double velocity = 20.0;
};

// A motion the list starts by itself, described by where it begins and ends.
struct SettleMotion {
    enum class Kind { spring, fling };
    Kind kind = Kind::fling;
    double start = 0;
    double end = 0;
    double velocity = 0; // pixels per second, positive towards the end
    double duration = 0; // seconds; 0 for a spring that starts at its end

    bool operator==(const SettleMotion&) const = default;
};

class NextClampingScrollPhysics final {
public:
    explicit NextClampingScrollPhysics(std::shared_ptr<const NextClampingScrollPhysics> parent = nullptr,
                                       ScrollTolerance tolerance = {})
        : _parent(std::move(parent))
        , _tolerance(tolerance) {}

    const NextClampingScrollPhysics* parent() const { return _parent.get(); }
    const ScrollTolerance& tolerance() const { return _tolerance; }

    // This physics combined with an ancestor's: the ancestor becomes the parent.
    NextClampingScrollPhysics applyTo(std::shared_ptr<const NextClampingScrollPhysics> ancestor) const {
        return NextClampingScrollPhysics(std::move(ancestor), _tolerance);
    }

    // The motion that follows a drag's end (or a change of the content's
    // extent) with `velocity` (positive towards the end); none when the list
    // should stay where it is.
    std::optional<SettleMotion> createBallisticMotion(const ScrollMetrics& position, double velocity) const;

    // The clamping fling from `pixels` with `velocity`: its travel and time,
    // decelerating like a platform scroller, stopped at the edges.
    static SettleMotion clampingFling(const ScrollMetrics& position, double velocity);

    // Makes `area`'s kinetic scrolling (touch) clamp: no overshoot at either edge.
    static void apply(QAbstractScrollArea* area);

private:
    std::shared_ptr<const NextClampingScrollPhysics> _parent;
    ScrollTolerance _tolerance;
};

} // namespace nuvora
