#include "widgets/system_tray_host.h"

#include "widgets/images.h"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

namespace nuvora {

SystemTrayHost::SystemTrayHost(QObject* parent)
    : TrayHost(parent)
    , _menu(std::make_unique<QMenu>()) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    _tray = new QSystemTrayIcon(this);
    // The menu is not given to the icon: the right button asks for it through
    // rightMouseDown, as on every platform the menu opens the same way.
    connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            emit leftMouseDown();
        else if (reason == QSystemTrayIcon::Context)
            emit rightMouseDown();
    });
}

SystemTrayHost::~SystemTrayHost() = default;

bool SystemTrayHost::isAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayHost::setIcon(const TrayIcon& icon) {
    _icon = localImages().icon(icon.name);
    if (_tray) {
        _tray->setIcon(_icon);
        _tray->show();
    }
}

void SystemTrayHost::setToolTip(const QString& text) {
    if (_tray)
        _tray->setToolTip(text);
}

void SystemTrayHost::setContextMenu(const QList<TrayMenuItem>& items) {
    // A click's own action may lead here while the clicked action is still
    // being delivered: old actions go later, not now.
    for (QAction* action : std::as_const(_actions)) {
        _menu->removeAction(action);
        action->deleteLater();
    }
    _actions.clear();
    _items = items;
    for (const TrayMenuItem& item : std::as_const(_items)) {
        QAction* action = nullptr;
        if (item.type == TrayItemType::separator) {
            action = _menu->addSeparator();
        } else {
            action = _menu->addAction(item.label);
            action->setCheckable(item.type == TrayItemType::checkbox);
            action->setChecked(item.checked);
            const int id = item.id;
            connect(action, &QAction::triggered, this, [this, id] { trigger(id); });
        }
        action->setEnabled(!item.disabled);
        _actions.append(action);
    }
}

void SystemTrayHost::popUpContextMenu() {
    _menu->popup(QCursor::pos());
}

void SystemTrayHost::trigger(int id) {
    std::function<void()> action;
    for (const TrayMenuItem& item : std::as_const(_items))
        if (item.id == id)
            action = item.action;
    if (action)
        action();
    resetChecks();
    emit menuItemClicked(id);
}

void SystemTrayHost::resetChecks() {
    for (qsizetype i = 0; i < _actions.size() && i < _items.size(); ++i)
        _actions[i]->setChecked(_items[i].checked);
}

Tray& tray() {
    // Never destroyed: a static destructor would run after the application object is gone.
    static Tray* const instance = new Tray(*new SystemTrayHost);
    return *instance;
}

} // namespace nuvora
