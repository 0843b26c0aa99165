#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

namespace nuvora {

class CommonPrint;
class Throttler;

// What draws the client's frames: the root view of the main window.
class RenderSurface {
public:
    virtual ~RenderSurface() = default;
    // While false the view produces no frames at all.
    virtual void setFramesEnabled(bool enabled) = 0;
    // Asks for one frame soon.
    virtual void requestFrame() = 0;
    // Runs `fn` once, after the next frame has been drawn (which waits while
    // frames are off or the window is not exposed).
    virtual void afterNextFrame(std::function<void()> fn) = 0;
};

// Stops frame production while the window is hidden or minimised, so a client
// waiting in the tray costs no drawing work. UI thread only.
class Render final {
    Q_DISABLE_COPY_MOVE(Render)

public:
    struct Settings {
        // How long frames still flow after a pause request.
        std::chrono::milliseconds pauseDelay{5000};
    };
    // Each is asked for on use; none given: the process-wide one.
    struct Dependencies {
        std::function<Throttler&()> throttler;
        std::function<CommonPrint&()> print;
    };

    Render();
    explicit Render(Settings settings, Dependencies dependencies = {});
    ~Render();

    // The view whose frames are turned off; null: none yet (the flag alone
    // moves). A surface set while paused is turned off at once.
    void setSurface(RenderSurface* surface);

    // Frames stop the pause delay from now unless `resume` comes first; further
    // pauses in that time change nothing.
    void pause();
    // Cancels a pending pause and lets frames flow again at once.
    void resume();
    // `resume`, then `pause`: frames flow for the pause delay, then stop.
    void active();
    bool isPaused() const { return _paused; }
    // Runs `fn` after the surface's next frame; at once when there is no surface.
    void afterNextFrame(std::function<void()> fn);

private:
    void _pause();
    void _resume();

    Settings _settings;
    Dependencies _dependencies;
    RenderSurface* _surface = nullptr;
    bool _paused = false;
};

// The process-wide instance, created on first use (on the UI thread).
Render& render();

} // namespace nuvora
