#pragma once

#include "common/system.h"
#include "models/config.h"

#include <QList>
#include <QPoint>
#include <QSize>

#include <functional>
#include <optional>

namespace nuvora {

class Render;
class ScreenList;
class WindowHost;
struct Display;

// Where the main window goes at start-up, from the saved geometry: nothing
// saved (left and top both 0) centres a window of `currentSize` on the display
// under `pointer`, else on the primary one; a saved window with its top-left or
// bottom-right corner on some display goes back to its saved top-left; else
// (its display is gone) nothing: it stays where it was created.
std::optional<QPoint> placeWindow(const QList<Display>& displays, QPoint pointer, QSize currentSize,
                                  const WindowProps& saved);

// The client's one main window: set up once at start-up, then shown, hidden
// and closed. UI thread only.
class Window final : public MainWindowControl {
    Q_DISABLE_COPY_MOVE(Window)

public:
    // Every start opens at this size, whatever was saved; never smaller.
    static constexpr QSize size{375, 786};
    static constexpr QSize minimumSize{375, 786};

    // Each empty one gets the process-wide default.
    struct Dependencies {
        std::function<Render&()> render;
        // Whether a tray icon can bring the window back; without one a hide
        // only minimises, since nothing else could show the window again.
        std::function<bool()> trayAvailable;
        // True when this process holds the single-instance lock (already
        // taken counts); false ends the process at once with exit code 0.
        std::function<bool()> lock;
        // Makes this executable the handler of the client's URL schemes.
        std::function<void()> registerSchemes;
        // Ends the process with this code; the default flushes the file log first.
        std::function<void(int code)> exit;
    };

    // `host` and `screens` must outlive the window object.
    Window(WindowHost& host, ScreenList& screens, Dependencies dependencies = {});

    // Start-up: the lock, the URL schemes, the native frame off, the placement
    // from `saved`, the start size and close prevention. Does not show it.
    void init(const WindowProps& saved);
    // Frames on, then shown, focused and in the taskbar.
    void show();
    // Frames off (after the render delay), then hidden and out of the taskbar.
    void hide() override;
    // Ends the process with exit code 0; whatever must be saved is saved before.
    void close() override;

private:
    WindowHost& _host;
    ScreenList& _screens;
    Dependencies _dependencies;
};

// The process-wide window, made by `setUpWindow`; it is a programming error
// to ask for it before.
Window& window();
bool hasWindow();
// Makes the process-wide window over `host` and `screens` (which must live
// until the process ends) and makes it the one `System::exit` and
// `System::back` act on. A second call changes nothing.
Window& setUpWindow(WindowHost& host, ScreenList& screens, std::function<bool()> trayAvailable);

} // namespace nuvora
