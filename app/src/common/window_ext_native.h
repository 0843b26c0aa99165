#pragma once

// Plain C++ on purpose: the Windows half is compiled without Qt.

#include <functional>
#include <memory>
#include <string>

namespace nuvora {

// The native half of the channel "window_ext": watches the system events that
// the window manager does not report and turns them into calls to the client:
// "shouldTerminate" when the process is asked to end (Linux: SIGTERM, and the
// session's end under a GUI application; Windows: the session's end), and
// "taskbarCreated" when the Windows taskbar is (re)created. Watching stops when
// the object goes.
class WindowExtNative {
public:
    virtual ~WindowExtNative() = default;
};

// Starts watching on the UI thread; `send` is called there with the method name.
std::unique_ptr<WindowExtNative> startWindowExtNative(std::function<void(const std::string& method)> send);

} // namespace nuvora
