#pragma once

// The native main window and the displays as the client drives them. The Qt
// halves (over a top-level widget and the application's screens) live with the
// widgets; everything below the screens sees only these interfaces.

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>

#include <optional>

namespace nuvora {

// What the window reports; every event is told after the window changed.
enum class WindowEvent {
    closeRequested, // only while close prevention is on; the window stays
    moved,
    resized,
    minimised,
    restored, // back from minimised
    maximised,
    unmaximised,
    focused,
    blurred,
};

class WindowListener {
public:
    virtual ~WindowListener() = default;
    virtual void onWindowEvent(WindowEvent event) = 0;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Shows the window (restoring it when minimised); does not focus it.
    virtual void show() = 0;
    virtual void hide() = 0;
    // Brings the window to the front and gives it the keyboard.
    virtual void focus() = 0;
    // Keeps the window out of the taskbar (and the window switcher) while true.
    virtual void setSkipTaskbar(bool skip) = 0;
    virtual void setTitle(const QString& title) = 0;
    // Hides the native title bar and frame; the client draws its own header.
    virtual void setTitleBarHidden(bool hidden) = 0;
    // While on, a close request (the system's close button, Alt+F4) leaves the
    // window open and is reported as `closeRequested`.
    virtual void setPreventClose(bool prevent) = 0;

    // The frame's top-left corner on the virtual desktop, logical pixels.
    virtual QPoint position() const = 0;
    virtual void move(QPoint topLeft) = 0;
    // The client area's size, logical pixels.
    virtual QSize size() const = 0;
    virtual void resize(QSize size) = 0;
    virtual void setMinimumSize(QSize size) = 0;

    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isMaximized() const = 0;
    virtual bool isFullScreen() const = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    // Back to the normal size from maximised; nothing otherwise.
    virtual void unmaximize() = 0;
    // Back from minimised; nothing otherwise.
    virtual void restore() = 0;
    virtual void setFullScreen(bool fullScreen) = 0;
    virtual bool isAlwaysOnTop() const = 0;
    virtual void setAlwaysOnTop(bool onTop) = 0;
    // Hands the move that the pressed pointer started to the window system.
    // False when it cannot take it: the caller then moves the window itself.
    virtual bool startDragging() = 0;

    // A listener must be removed before it goes.
    virtual void addListener(WindowListener* listener) = 0;
    virtual void removeListener(WindowListener* listener) = 0;
};

// One display, as the window's placement needs it.
struct Display {
    QSize size;                            // the full size
    std::optional<QPoint> visiblePosition; // top-left of the part not taken by panels
    std::optional<QSize> visibleSize;
    bool primary = false;
};

class ScreenList {
public:
    virtual ~ScreenList() = default;
    virtual QList<Display> displays() const = 0;
    // The mouse pointer on the virtual desktop.
    virtual QPoint pointer() const = 0;
};

} // namespace nuvora
