#include "common/window_ext_native.h"

#include <windows.h>

#include <utility>

namespace nuvora {

namespace {

// The hooks of the UI thread see the messages of every window it owns: the
// main window's among them, whoever created it.
struct Hooks {
    std::function<void(const std::string&)> send;
    UINT taskbarCreated = 0;
    HHOOK sent = nullptr;   // messages sent to a window (WM_QUERYENDSESSION)
    HHOOK posted = nullptr; // messages posted to the thread's queue
};

Hooks* current = nullptr;

void dispatch(UINT message) {
    if (!current)
        return;
    // The session ends after every program agreed: the client starts its exit
    // now, while the system waits for the answers.
    if (message == WM_QUERYENDSESSION)
        current->send("shouldTerminate");
    else if (current->taskbarCreated != 0 && message == current->taskbarCreated)
        current->send("taskbarCreated");
}

LRESULT CALLBACK onSent(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION)
        dispatch(reinterpret_cast<const CWPSTRUCT*>(lParam)->message);
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK onPosted(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && wParam == PM_REMOVE)
        dispatch(reinterpret_cast<const MSG*>(lParam)->message);
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

class WindowsWindowExt final : public WindowExtNative {
public:
    explicit WindowsWindowExt(std::function<void(const std::string&)> send) {
        _hooks.send = std::move(send);
        // Explorer broadcasts this registered message when the taskbar appears again.
        _hooks.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
        const DWORD thread = GetCurrentThreadId();
        _hooks.sent = SetWindowsHookExW(WH_CALLWNDPROC, onSent, nullptr, thread);
        _hooks.posted = SetWindowsHookExW(WH_GETMESSAGE, onPosted, nullptr, thread);
        _previous = std::exchange(current, &_hooks);
    }

    ~WindowsWindowExt() override {
        if (_hooks.sent)
            UnhookWindowsHookEx(_hooks.sent);
        if (_hooks.posted)
            UnhookWindowsHookEx(_hooks.posted);
        if (current == &_hooks)
            current = _previous;
    }

    WindowsWindowExt(const WindowsWindowExt&) = delete;
    WindowsWindowExt& operator=(const WindowsWindowExt&) = delete;

private:
    Hooks _hooks;
    Hooks* _previous = nullptr;
};

} // namespace

std::unique_ptr<WindowExtNative> startWindowExtNative(std::function<void(const std::string& method)> send) {
    return std::make_unique<WindowsWindowExt>(std::move(send));
}

} // namespace nuvora
