#pragma once

#include "common/app_lifecycle.h"
#include "common/clipboard.h"
#include "common/clock.h"
#include "common/connectivity.h"
#include "common/file_picker.h"
#include "common/url_opener.h"

#include <QPointer>
#include <QWidget>

namespace nuvora {

// QDesktopServices: every allowed link goes to the system's handler.
class QtUrlOpener final : public UrlOpener {
public:
    bool canOpen(const QUrl& url) const override;
    bool open(const QUrl& url, UrlOpenMode mode = UrlOpenMode::platformDefault) override;
};

// The application clipboard (QGuiApplication::clipboard).
class QtClipboard final : public Clipboard {
public:
    QString text() const override;
    void setText(const QString& text) override;
};

// QFileDialog, opened window-modal over `parent` and awaited, never exec()'d.
class QtFilePicker final : public FilePicker {
public:
    // `parent`: the window the chooser belongs to (may be null or go away).
    explicit QtFilePicker(QWidget* parent = nullptr)
        : _parent(parent) {}
    void setParentWindow(QWidget* parent) { _parent = parent; }

    QCoro::Task<std::optional<QString>> pickOpenFile(QString title, QStringList nameFilters) override;
    QCoro::Task<std::optional<QString>> pickSaveFile(QString title, QString suggestedName,
                                                     QStringList nameFilters) override;

private:
    QPointer<QWidget> _parent;
};

// Feeds an AppLifecycle from Qt: the application state (active, inactive,
// hidden, suspended) and the watched window's own state, a minimised or hidden
// window counting as hidden.
class AppLifecycleWatcher final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppLifecycleWatcher)

public:
    AppLifecycleWatcher(AppLifecycle& lifecycle, QWidget* window, QObject* parent = nullptr);

    // The state Qt reports now.
    AppLifecycleState current() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();

    AppLifecycle& _lifecycle;
    QPointer<QWidget> _window;
};

// The services a screen takes in its constructor; the process-wide defaults
// are the Qt implementations above (links scheme-checked) and the system clock.
struct DesktopServices {
    UrlOpener* urlOpener = nullptr;
    Clipboard* clipboard = nullptr;
    FilePicker* filePicker = nullptr;
    AppLifecycle* lifecycle = nullptr;
    Connectivity* connectivity = nullptr;
    Clock* clock = nullptr;
};

// The defaults, created on first use (UI thread). The shell calls
// watchMainWindow once its window exists so the lifecycle follows it.
const DesktopServices& desktopServices();
void watchMainWindow(QWidget* window);

} // namespace nuvora
