#pragma once

// The tray host over Qt's system tray icon. Without a notification area (the
// offscreen platform, some desktops) it keeps the menu but shows no icon.

#include "common/tray.h"

#include <QIcon>
#include <QList>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace nuvora {

class SystemTrayHost final : public TrayHost {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SystemTrayHost)

public:
    explicit SystemTrayHost(QObject* parent = nullptr);
    ~SystemTrayHost() override;

    bool isAvailable() const override;
    void setIcon(const TrayIcon& icon) override;
    void setToolTip(const QString& text) override;
    void setContextMenu(const QList<TrayMenuItem>& items) override;
    void popUpContextMenu() override;

    // The menu as last handed over.
    QMenu* menu() const { return _menu.get(); }
    // The icon shown; empty before the first setIcon.
    QIcon icon() const { return _icon; }

private:
    void trigger(int id);
    // A checkable action toggles itself when clicked: the marks follow the model only.
    void resetChecks();

    std::unique_ptr<QMenu> _menu;
    QSystemTrayIcon* _tray = nullptr; // none without a notification area
    QList<TrayMenuItem> _items;
    QList<QAction*> _actions; // one per item, in the same order
    QIcon _icon;
};

// The process-wide tray over a SystemTrayHost, created on first use (UI thread,
// after the application object) and kept to the end of the process.
Tray& tray();

} // namespace nuvora
