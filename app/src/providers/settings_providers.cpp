/*
 * Edits the profile list by copy and defines the provider constants through which the settings
 * nodes are reached. Both edits read the current list through `value()`, build a separate one and
 * hand it to `set` once, so self-listeners, dependants and listeners see a single finished change.
 * The constants hold no setting themselves: a container calls `makeNotifier` on first use and
 * drops the node with its last handle.
 */
#include "providers/settings_providers.h"

#include "common/utils.h"

#include <algorithm>

namespace nuvora {

// Recurses with the overwrite label as the new `label` and the same `id`, ending at the first free
// one. If others hold both "Work" and "Work(1)", the third round starts from the overwrite label
// of "Work(1)", not of "Work".
std::optional<QString> profileLabelFor(const QList<Profile>& profiles, const std::optional<QString>& label,
                                       const QString& id) {
    const QString candidate = label.value_or(id);
    // The profile's own entry is skipped, so saving it again under its present label doesn't
    // rename it. A profile without a label matches no candidate.
    const bool taken = std::any_of(profiles.begin(), profiles.end(),
                                   [&](const Profile& p) { return p.id != id && p.label == candidate; });
    if (taken)
        return profileLabelFor(profiles, utils().getOverwriteLabel(candidate), id);
    // Returns `label`, not `candidate`, so the id standing in for a missing label isn't stored as
    // one.
    return label;
}

void Profiles::setProfile(const Profile& profile) {
    // Refers to the node's live value, which `set` replaces in place; it stands for the old list
    // only until then.
    const QList<Profile>& before = value();
    Profile stored = profile;
    stored.label = profileLabelFor(before, profile.label, profile.id);
    QList<Profile> next(before.begin(), before.end());
    // Matching by id keeps an edited profile at its position; only the first match is replaced.
    const auto found =
        std::find_if(next.begin(), next.end(), [&](const Profile& p) { return p.id == profile.id; });
    if (found == next.end())
        next.push_back(std::move(stored));
    else
        *found = std::move(stored);
    set(std::move(next));
}

// A list counts as changed on every assignment, so listeners are told even when nothing was
// removed.
void Profiles::deleteProfileById(const QString& id) {
    QList<Profile> next;
    for (const Profile& p : value())
        if (p.id != id)
            next.push_back(p);
    set(std::move(next));
}

// Nodes are keyed by the constant's address, not its name, so users must refer to this one object.
const Provider<AppSetting> appSettingProvider(QStringLiteral("appSettingProvider"), Lifetime::autoDispose,
                                              &makeNotifier<AppSetting>);
const Provider<WindowSetting> windowSettingProvider(QStringLiteral("windowSettingProvider"),
                                                    Lifetime::autoDispose, &makeNotifier<WindowSetting>);
const Provider<VpnSetting> vpnSettingProvider(QStringLiteral("vpnSettingProvider"), Lifetime::autoDispose,
                                              &makeNotifier<VpnSetting>);
const Provider<NetworkSetting> networkSettingProvider(QStringLiteral("networkSettingProvider"),
                                                      Lifetime::autoDispose, &makeNotifier<NetworkSetting>);
const Provider<ThemeSetting> themeSettingProvider(QStringLiteral("themeSettingProvider"),
                                                  Lifetime::autoDispose, &makeNotifier<ThemeSetting>);
const Provider<Profiles> profilesProvider(QStringLiteral("profilesProvider"), Lifetime::autoDispose,
                                          &makeNotifier<Profiles>);
const Provider<CurrentProfileId> currentProfileIdProvider(QStringLiteral("currentProfileIdProvider"),
                                                          Lifetime::autoDispose,
                                                          &makeNotifier<CurrentProfileId>);
const Provider<AppDAVSetting> appDAVSettingProvider(QStringLiteral("appDAVSettingProvider"),
                                                    Lifetime::autoDispose, &makeNotifier<AppDAVSetting>);
const Provider<OverrideDns> overrideDnsProvider(QStringLiteral("overrideDnsProvider"), Lifetime::autoDispose,
                                                &makeNotifier<OverrideDns>);
const Provider<HotKeyActions> hotKeyActionsProvider(QStringLiteral("hotKeyActionsProvider"),
                                                    Lifetime::autoDispose, &makeNotifier<HotKeyActions>);
const Provider<ProxiesStyleSetting> proxiesStyleSettingProvider(QStringLiteral("proxiesStyleSettingProvider"),
                                                                Lifetime::autoDispose,
                                                                &makeNotifier<ProxiesStyleSetting>);
const Provider<ScriptState> scriptStateProvider(QStringLiteral("scriptStateProvider"), Lifetime::autoDispose,
                                                &makeNotifier<ScriptState>);
const Provider<PatchClashConfig> patchClashConfigProvider(QStringLiteral("patchClashConfigProvider"),
                                                          Lifetime::autoDispose,
                                                          &makeNotifier<PatchClashConfig>);

} // namespace nuvora
