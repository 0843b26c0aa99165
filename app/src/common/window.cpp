/*
 * Runs the main window through a host interface: placement at start-up, showing, hiding and ending
 * the process. setUpWindow() makes the one instance and hands it to the system object; init() then
 * takes the lock and prepares the window, and show() makes it visible. What the window needs from
 * the rest of the process comes in as replaceable functions, with defaults filled in by the
 * constructor. The instance pointer is unguarded, so all of this belongs on one thread.
 */
#include "common/window.h"

#include "common/render.h"
#include "common/single_instance_lock.h"
#include "common/url_scheme.h"
#include "common/window_host.h"
#include "log/logger.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace nuvora {

namespace {

// A display's own rectangle for the placement: the visible part's corner
// with the full size.
bool contains(const Display& display, double x, double y) {
    const QPoint origin = display.visiblePosition.value_or(QPoint(0, 0));
    // The right and bottom edges are outside: a display 1920 wide at x = 0 holds 0 to 1919, so a
    // point on a shared edge belongs to one display only.
    return x >= origin.x() && y >= origin.y() && x < origin.x() + display.size.width() &&
           y < origin.y() + display.size.height();
}

QPoint centredOn(const Display& display, QSize window) {
    const QPoint origin = display.visiblePosition.value_or(QPoint(0, 0));
    const QSize area = display.visibleSize.value_or(display.size);
    // A 375x786 window on a 1920x1080 area lands at 772, 147. floor also rounds down when the
    // window is larger than the area: -42.5 gives -43, where a plain cast would give -42.
    return origin + QPoint(int(std::floor((area.width() - window.width()) / 2.0)),
                           int(std::floor((area.height() - window.height()) / 2.0)));
}

} // namespace

std::optional<QPoint> placeWindow(const QList<Display>& displays, QPoint pointer, QSize currentSize,
                                  const WindowProps& saved) {
    // A missing coordinate counts as 0, so a window really saved at 0, 0 is centred too.
    const double left = saved.left.value_or(0);
    const double top = saved.top.value_or(0);
    if (left == 0 && top == 0) {
        const Display* chosen = nullptr;
        for (const Display& display : displays) {
            if (contains(display, pointer.x(), pointer.y())) {
                chosen = &display;
                break;
            }
        }
        // Only fills the gap when no display is under the pointer; the first primary one wins.
        for (const Display& display : displays) {
            if (!chosen && display.primary)
                chosen = &display;
        }
        // A list without a primary display still has a first one.
        if (!chosen && !displays.isEmpty())
            chosen = &displays.first();
        if (!chosen)
            return std::nullopt;
        return centredOn(*chosen, currentSize);
    }
    // One corner is enough. Saved at -200, 100 with 375x786, the top-left is off a 1920x1080
    // display at the origin, but the bottom-right, 175, 886, is on it, so the window returns to
    // -200, 100.
    for (const Display& display : displays) {
        if (contains(display, left, top) || contains(display, left + saved.width, top + saved.height))
            return QPoint(int(std::lround(left)), int(std::lround(top)));
    }
    return std::nullopt;
}

Window::Window(WindowHost& host, ScreenList& screens, Dependencies dependencies)
    : _host(host)
    , _screens(screens)
    , _dependencies(std::move(dependencies)) {
    // Each empty member is filled here, so the methods can call them without a test.
    if (!_dependencies.render)
        _dependencies.render = []() -> Render& { return render(); };
    if (!_dependencies.trayAvailable)
        _dependencies.trayAvailable = [] { return true; };
    if (!_dependencies.lock)
        _dependencies.lock = [] { return singleInstanceLock().tryLock(); };
    if (!_dependencies.registerSchemes)
        _dependencies.registerSchemes = [] { registerUrlSchemes(); };
    if (!_dependencies.exit) {
        _dependencies.exit = [](int code) {
            logger().flush();
            // _Exit need not flush C streams and runs no exit handlers, so both flushes must come
            // before it.
            std::fflush(nullptr);
            // At once: static destructors must not run under work still pending.
            std::_Exit(code);
        };
    }
}

void Window::init(const WindowProps& saved) {
    // Silent: a second client simply goes, the first is left as it is.
    if (!_dependencies.lock()) {
        _dependencies.exit(0);
        // A supplied exit function may come back; without this return the set-up would go on
        // without the lock.
        return;
    }
    _dependencies.registerSchemes();
    _host.setTitleBarHidden(true);
    if (const auto place = placeWindow(_screens.displays(), _screens.pointer(), _host.size(), saved))
        _host.move(*place);
    // Full screen, maximised and minimised states are left before the start size is applied, since
    // it is meant for a normal window.
    if (_host.isFullScreen())
        _host.setFullScreen(false);
    _host.unmaximize();
    _host.restore();
    _host.resize(size);
    _host.setMinimumSize(minimumSize);
    _host.setPreventClose(true);
}

void Window::show() {
    // Undoes the pause() of hide(); without it the window would come back with its frames still
    // off.
    _dependencies.render().resume();
    _host.show();
    _host.focus();
    _host.setSkipTaskbar(false);
}

void Window::hide() {
    _dependencies.render().pause();
    // Returning here keeps the taskbar entry, which is the way back when there is no tray icon.
    if (!_dependencies.trayAvailable()) {
        _host.minimize();
        return;
    }
    _host.hide();
    _host.setSkipTaskbar(true);
}

void Window::close() {
    _dependencies.exit(0);
}

namespace {
// Set once by setUpWindow() and never cleared, so a reference from window() stays valid until the
// process ends.
Window* processWindow = nullptr;
}

Window& window() {
    if (!processWindow)
        throw std::logic_error("the main window is asked for before it is set up");
    return *processWindow;
}

bool hasWindow() {
    return processWindow != nullptr;
}

Window& setUpWindow(WindowHost& host, ScreenList& screens, std::function<bool()> trayAvailable) {
    // On a repeated call the arguments are ignored and the first window is returned.
    if (processWindow)
        return *processWindow;
    Window::Dependencies dependencies;
    // May be empty; the Window constructor then assumes that a tray is available.
    dependencies.trayAvailable = std::move(trayAvailable);
    // Never destroyed: work may still be pending when the process ends.
    processWindow = new Window(host, screens, std::move(dependencies));
    system().setMainWindow(processWindow);
    return *processWindow;
}

} // namespace nuvora
