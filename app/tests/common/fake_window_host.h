/*
 * Stands in for the window, the screen list and the drawing surface without touching a real
 * display. State sits in public fields: a test sets them to arrange a situation, the code under
 * test changes them through the interface, and the test reads them back. Commands leave a line of
 * text in calls, while plain getters and listener registration leave none. Events travel the other
 * way, from tell to the registered listeners.
 */
#pragma once

// A window and display list that only record, for the code that drives the
// native window: every call is written to `calls` in order.

#include "common/render.h"
#include "common/window_host.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace nuvora::test {

class FakeWindowHost final : public WindowHost {
public:
    QStringList calls;
    QPoint topLeft{10, 20};
    QSize clientSize{800, 600};
    QSize minimum;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullScreen = false;
    bool onTop = false;
    bool skipTaskbar = false;
    bool titleBarHidden = false;
    bool preventClose = false;

    // Showing also ends a minimized state, but leaves the maximized and full-screen flags alone.
    void show() override {
        calls << QStringLiteral("show");
        visible = true;
        minimized = false;
    }
    void hide() override {
        calls << QStringLiteral("hide");
        visible = false;
    }
    // Changes no state, so focusing a hidden window leaves it hidden.
    void focus() override { calls << QStringLiteral("focus"); }
    void setSkipTaskbar(bool skip) override {
        // A bool is written as a number, so the line reads "skip taskbar 1" or "skip taskbar 0";
        // the other switches follow the same form.
        calls << QStringLiteral("skip taskbar %1").arg(skip);
        skipTaskbar = skip;
    }
    // No field keeps the title, so calls is the one place to check it.
    void setTitle(const QString& title) override { calls << QStringLiteral("title ") + title; }
    void setTitleBarHidden(bool hidden) override {
        calls << QStringLiteral("title bar hidden %1").arg(hidden);
        titleBarHidden = hidden;
    }
    // Stored for the test to read. tell does not look at it, so events are passed on whatever its
    // value.
    void setPreventClose(bool prevent) override {
        calls << QStringLiteral("prevent close %1").arg(prevent);
        preventClose = prevent;
    }
    QPoint position() const override { return topLeft; }
    void move(QPoint to) override {
        calls << QStringLiteral("move %1,%2").arg(to.x()).arg(to.y());
        topLeft = to;
    }
    QSize size() const override { return clientSize; }
    // The minimum is not enforced: with a minimum of 400x300, a resize to 100x100 still gives
    // 100x100.
    void resize(QSize to) override {
        calls << QStringLiteral("resize %1x%2").arg(to.width()).arg(to.height());
        clientSize = to;
    }
    void setMinimumSize(QSize to) override {
        calls << QStringLiteral("minimum %1x%2").arg(to.width()).arg(to.height());
        minimum = to;
    }
    bool isVisible() const override { return visible; }
    bool isMinimized() const override { return minimized; }
    bool isMaximized() const override { return maximized; }
    bool isFullScreen() const override { return fullScreen; }
    // visible stays true, so a minimized window reports itself as both visible and minimized.
    void minimize() override {
        calls << QStringLiteral("minimize");
        minimized = true;
    }
    // Position and size stay as they were, so they still describe the normal window.
    void maximize() override {
        calls << QStringLiteral("maximize");
        maximized = true;
    }
    void unmaximize() override {
        calls << QStringLiteral("unmaximize");
        maximized = false;
    }
    // Undoes minimizing alone; a window that was maximized before stays so.
    void restore() override {
        calls << QStringLiteral("restore");
        minimized = false;
    }
    void setFullScreen(bool on) override {
        calls << QStringLiteral("full screen %1").arg(on);
        fullScreen = on;
    }
    bool isAlwaysOnTop() const override { return onTop; }
    void setAlwaysOnTop(bool on) override {
        calls << QStringLiteral("on top %1").arg(on);
        onTop = on;
    }
    bool startDragging() override {
        calls << QStringLiteral("drag");
        return true;
    }
    // Listeners are not owned and duplicates are kept: one added twice is told twice, and a single
    // removal drops both.
    void addListener(WindowListener* listener) override { listeners.push_back(listener); }
    void removeListener(WindowListener* listener) override { std::erase(listeners, listener); }

    // What the window system would report.
    void tell(WindowEvent event) {
        // Works on a copy, so a listener may add or remove listeners during its call without
        // upsetting the loop. One removed in this round is still told, so it must stay alive until
        // the round ends.
        const std::vector<WindowListener*> now = listeners;
        for (WindowListener* listener : now)
            listener->onWindowEvent(event);
    }
    std::vector<WindowListener*> listeners;
};

class FakeScreenList final : public ScreenList {
public:
    // Empty until the test fills it, which also gives the case of no display at all.
    QList<Display> list;
    QPoint at;
    QList<Display> displays() const override { return list; }
    QPoint pointer() const override { return at; }
};

// A root view that records whether it draws.
class RecordingSurface final : public RenderSurface {
public:
    QStringList calls;
    bool framesEnabled = true;
    void setFramesEnabled(bool enabled) override {
        calls << QStringLiteral("frames %1").arg(enabled);
        framesEnabled = enabled;
    }
    void requestFrame() override { calls << QStringLiteral("frame"); }
    // Runs the callback at once, before returning, and records nothing. Code that expects a delay
    // gets its callback while it is still inside this call.
    void afterNextFrame(std::function<void()> fn) override { fn(); }
};

} // namespace nuvora::test
