/*
 * Turns a surface's frames off after a delay and back on at once. Pause requests wait in the
 * throttler under one tag, and resuming cancels that tag before it enables frames, so a late pause
 * cannot undo it. The paused flag moves even without a surface, and a surface set later is brought
 * in line with it.
 */
#include "common/render.h"

#include "common/debouncer.h"
#include "log/common_print.h"

#include <utility>

namespace nuvora {

Render::Render()
    : Render(Settings{}) {}

Render::Render(Settings settings, Dependencies dependencies)
    : _settings(settings)
    , _dependencies(std::move(dependencies)) {
    if (!_dependencies.throttler)
        _dependencies.throttler = []() -> Throttler& { return throttler(); };
    if (!_dependencies.print)
        _dependencies.print = []() -> CommonPrint& { return commonPrint(); };
}

Render::~Render() {
    // The pending pause holds this object.
    _dependencies.throttler().cancel(FunctionTag::renderPause);
}

void Render::setSurface(RenderSurface* surface) {
    _surface = surface;
    if (_surface && _paused)
        _surface->setFramesEnabled(false);
}

void Render::pause() {
    _dependencies.throttler().call(
        FunctionTag::renderPause, [this] { _pause(); }, _settings.pauseDelay);
}

void Render::resume() {
    _dependencies.throttler().cancel(FunctionTag::renderPause);
    _resume();
}

void Render::active() {
    // The resume must come first: it drops a pause that is already pending, which would otherwise
    // keep its earlier deadline.
    resume();
    pause();
}

void Render::afterNextFrame(std::function<void()> fn) {
    if (!fn)
        return;
    if (!_surface) {
        // Without a surface there is no frame to wait for, so the callback runs on the caller's
        // stack.
        fn();
        return;
    }
    _surface->afterNextFrame(std::move(fn));
}

void Render::_pause() {
    if (_paused)
        return;
    _paused = true;
    if (_surface)
        _surface->setFramesEnabled(false);
    _dependencies.print().log(QStringLiteral("pause"));
}

void Render::_resume() {
    if (!_paused)
        return;
    _paused = false;
    if (_surface) {
        _surface->setFramesEnabled(true);
        _surface->requestFrame();
    }
    _dependencies.print().log(QStringLiteral("resume"));
}

Render& render() {
    // Never destroyed, like the throttler it uses.
    static Render* instance = new Render;
    return *instance;
}

} // namespace nuvora
