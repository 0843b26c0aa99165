#pragma once

// The notification-area icon: its tooltip and its context menu, built from the
// tray state record and handed to a tray host, which owns the native icon and
// reports the mouse.

#include "enum/enums.h"
#include "models/view_state.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace nuvora {

class AppLocalizations;

enum class TrayItemType { normal, checkbox, separator };

struct TrayMenuItem {
    int id = 0; // new on every build, unique within the process
    TrayItemType type = TrayItemType::normal;
    QString label;
    bool checked = false;
    bool disabled = false; // true for separators only
    std::function<void()> action;
};

// The icon the host shows: a built-in image by name.
struct TrayIcon {
    QString name;
    int size = 18;
    QString id; // new on every update
};

inline const QString kTrayToolTip = QStringLiteral("Nuvora");

// What the menu entries do. An empty one does nothing.
struct TrayActions {
    std::function<void()> show;
    std::function<void()> toggleStart;
    std::function<void(Mode)> changeMode;
    std::function<void()> toggleTun;
    std::function<void()> toggleSystemProxy;
    std::function<void()> exit;
};

// The menu for `state` in the texts of `texts`: show, start/stop, the three
// modes, exit (8 entries with separators), and TUN and system proxy while the
// engine runs (11). The start/stop checkbox is never checked.
QList<TrayMenuItem> buildTrayMenu(const TrayState& state, const TrayActions& actions,
                                  const AppLocalizations& texts);

// The native side of the tray. Mouse events arrive as signals; a click on a
// menu item runs that item's action before menuItemClicked is emitted.
class TrayHost : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrayHost)

public:
    using QObject::QObject;

    // Whether the desktop has a notification area at all.
    virtual bool isAvailable() const = 0;
    // Shows `icon` (the host keeps only the last).
    virtual void setIcon(const TrayIcon& icon) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // Replaces the menu; the check marks shown follow `items` from now on.
    virtual void setContextMenu(const QList<TrayMenuItem>& items) = 0;
    // Opens the last menu handed over, at the pointer.
    virtual void popUpContextMenu() = 0;

signals:
    void leftMouseDown();
    void rightMouseDown();
    // After the item's own action has run.
    void menuItemClicked(int id);
};

class Tray final {
    Q_DISABLE_COPY_MOVE(Tray)

public:
    explicit Tray(TrayHost& host, TrayActions actions = {});

    TrayHost& host() const { return _host; }
    // Used by the menus built from now on.
    void setActions(TrayActions actions) { _actions = std::move(actions); }

    // Icon, tooltip and a menu rebuilt from scratch in the current locale's
    // texts. A host failure fails the update; what was shown before stays.
    QCoro::Task<> update(TrayState state);

private:
    TrayHost& _host;
    TrayActions _actions;
};

} // namespace nuvora
