#pragma once

// The Qt halves of the window and display interfaces: a top-level widget,
// the application's screens and the root view's frames.

#include "common/render.h"
#include "common/window_host.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace nuvora {

class QtWindowHost final : public QObject, public WindowHost {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QtWindowHost)

public:
    // `window` is a top-level widget and outlives this object.
    explicit QtWindowHost(QWidget* window, QObject* parent = nullptr);
    ~QtWindowHost() override;

    QWidget* widget() const { return _window; }

    void show() override;
    void hide() override;
    void focus() override;
    // Remembered only: a hidden top-level is out of the taskbar on every
    // platform already, and Qt has no portable switch for a shown one.
    void setSkipTaskbar(bool skip) override { _skipTaskbar = skip; }
    bool skipsTaskbar() const { return _skipTaskbar; }
    void setTitle(const QString& title) override;
    void setTitleBarHidden(bool hidden) override;
    void setPreventClose(bool prevent) override { _preventClose = prevent; }
    QPoint position() const override;
    void move(QPoint topLeft) override;
    QSize size() const override;
    void resize(QSize size) override;
    void setMinimumSize(QSize size) override;
    bool isVisible() const override;
    bool isMinimized() const override;
    bool isMaximized() const override;
    bool isFullScreen() const override;
    void minimize() override;
    void maximize() override;
    void unmaximize() override;
    void restore() override;
    void setFullScreen(bool fullScreen) override;
    bool isAlwaysOnTop() const override;
    void setAlwaysOnTop(bool onTop) override;
    bool startDragging() override;
    void addListener(WindowListener* listener) override;
    void removeListener(WindowListener* listener) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setState(Qt::WindowStates states);
    // Changing a window flag re-creates the native window hidden.
    void setFlag(Qt::WindowType flag, bool on);
    void tell(WindowEvent event);

    QPointer<QWidget> _window;
    std::vector<WindowListener*> _listeners;
    bool _preventClose = false;
    bool _skipTaskbar = false;
};

class QtScreenList final : public ScreenList {
public:
    QList<Display> displays() const override;
    QPoint pointer() const override;
};

// The main window's root view: while frames are off it takes no updates.
class WidgetRenderSurface final : public RenderSurface {
public:
    explicit WidgetRenderSurface(QWidget* root)
        : _root(root) {}

    void setFramesEnabled(bool enabled) override;
    void requestFrame() override;
    void afterNextFrame(std::function<void()> fn) override;

private:
    QPointer<QWidget> _root;
};

} // namespace nuvora
