/*
 * Builds the tray's context menu from a state record and a set of callbacks, and hands it to the
 * host together with the icon and tooltip. Tray::update() makes a new menu each time instead of
 * changing the old one, so item ids do not carry over between updates. The entries hold copies of
 * their callbacks.
 */
#include "common/tray.h"

#include "enum/enum_traits.h"
#include "l10n/app_localizations.h"

#include <atomic>

namespace nuvora {

namespace {

// Menu items and icons draw from the same counter. It starts handing out at 1, so the default id 0
// is never given to an item.
int nextTrayId() {
    static std::atomic<int> counter{0};
    return ++counter;
}

TrayMenuItem entry(TrayItemType type, QString label, bool checked, std::function<void()> action) {
    TrayMenuItem item;
    item.id = nextTrayId();
    item.type = type;
    item.label = std::move(label);
    item.checked = checked;
    item.action = std::move(action);
    return item;
}

TrayMenuItem separator() {
    TrayMenuItem item;
    item.id = nextTrayId();
    item.type = TrayItemType::separator;
    item.disabled = true;
    return item;
}

// Copied into each entry, so an entry stays callable after the actions change.
template <typename... Args>
std::function<void()> boundAction(const std::function<void(Args...)>& action, Args... args) {
    // Wrapping an empty function would give an action that looks callable but throws when run.
    if (!action)
        return {};
    return [action, args...] { action(args...); };
}

} // namespace

QList<TrayMenuItem> buildTrayMenu(const TrayState& state, const TrayActions& actions,
                                  const AppLocalizations& texts) {
    QList<TrayMenuItem> menu;
    menu << entry(TrayItemType::normal, texts.show(), false, actions.show);
    menu << entry(TrayItemType::checkbox, state.isStart ? texts.stop() : texts.start(), false,
                  actions.toggleStart);
    menu << separator();
    // The modes appear in enum order, and the enum name serves as the key of the translated label.
    for (const Mode mode : enumValues<Mode>()) {
        const std::string_view name = enumName(mode);
        const QString key = QString::fromLatin1(name.data(), qsizetype(name.size()));
        menu << entry(TrayItemType::checkbox, texts.lookupByKey(key), state.mode == mode,
                      boundAction(actions.changeMode, mode));
    }
    menu << separator();
    if (state.isStart) {
        menu << entry(TrayItemType::checkbox, texts.tun(), state.tunEnable, actions.toggleTun);
        menu << entry(TrayItemType::checkbox, texts.systemProxy(), state.systemProxy,
                      actions.toggleSystemProxy);
        menu << separator();
    }
    menu << entry(TrayItemType::normal, texts.exit(), false, actions.exit);
    return menu;
}

Tray::Tray(TrayHost& host, TrayActions actions)
    : _host(host)
    , _actions(std::move(actions)) {}

QCoro::Task<> Tray::update(TrayState state) {
    TrayIcon icon;
    icon.name = QStringLiteral("icon.ico");
    icon.id = QString::number(nextTrayId());
    _host.setIcon(icon);
    _host.setToolTip(kTrayToolTip);
    // Takes the texts anew, so a changed locale shows from the next update.
    _host.setContextMenu(buildTrayMenu(state, _actions, appLocalizations()));
    co_return;
}

} // namespace nuvora
