#pragma once

// The client's own title bar (the native one is hidden) and the frame that
// puts it above the screens: drag area, pin, minimise, maximise and close, and
// a thin edge to resize the frameless window by.

#include "common/window_host.h"

#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;

namespace nuvora {

class AppController;

// Unscaled: the header keeps its height whatever the canvas factor.
inline constexpr int kHeaderHeight = 40;

class WindowHeader final : public QWidget, public WindowListener {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WindowHeader)

public:
    // `onClose` runs for the close button. `host` outlives the header.
    WindowHeader(WindowHost& host, std::function<void()> onClose, const QString& title = {},
                 QWidget* parent = nullptr);
    ~WindowHeader() override;

    // What the maximise and pin buttons show: the window's state as last read.
    bool isMaximized() const { return _maximized; }
    bool isPinned() const { return _pinned; }

    // Asks the window whether it is maximised, does the opposite and reads it back.
    void toggleMaximize();
    // The same for staying on top.
    void togglePin();

    void onWindowEvent(WindowEvent event) override;

signals:
    void maximizedChanged(bool maximized);
    void pinnedChanged(bool pinned);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void setMaximized(bool maximized);
    void setPinned(bool pinned);
    void showIcon(QToolButton* button, const char* image);

    WindowHost& _host;
    std::function<void()> _onClose;
    QLabel* _title = nullptr;
    QToolButton* _pin = nullptr;
    QToolButton* _minimize = nullptr;
    QToolButton* _maximize = nullptr;
    QToolButton* _close = nullptr;
    bool _maximized = false;
    bool _pinned = false;
    bool _pressed = false;
    // A move the window system did not take: the window follows the pointer.
    bool _manualMove = false;
    QPoint _pressPointer;
    QPoint _pressWindow;
};

// The header above `content`, which fills the rest, and the resize edge
// around both (none while maximised or full screen).
class WindowHeaderContainer final : public QWidget, public WindowListener {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WindowHeaderContainer)

public:
    static constexpr int resizeEdge = 4;

    // Takes `content` as its child.
    WindowHeaderContainer(WindowHost& host, QWidget* content, std::function<void()> onClose,
                          const QString& title = {}, QWidget* parent = nullptr);
    ~WindowHeaderContainer() override;

    WindowHeader* header() const { return _header; }
    QWidget* content() const { return _content; }

    void onWindowEvent(WindowEvent event) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeEdges();

    WindowHost& _host;
    WindowHeader* _header = nullptr;
    QWidget* _content = nullptr;
    QList<QWidget*> _edges;
};

// The close button's action: back to the tray or exit, as the controller decides.
std::function<void()> backOrExit(AppController& controller);

} // namespace nuvora
