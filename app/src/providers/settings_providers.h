#pragma once

// The thirteen mirrors of the settings record. All are released when
// unwatched; their values survive in the global record.

#include "models/config.h"
#include "providers/mirror.h"

#include <functional>

namespace nuvora {

namespace detail {
// `updateState`: assigns the transform's result for the current value.
template <typename Base>
class Updatable : public Base {
public:
    using Base::Base;
    using ValueType = typename Base::value_type;
    void updateState(const std::function<ValueType(const ValueType&)>& transform) {
        this->set(transform(this->value()));
    }
};
} // namespace detail

class AppSetting final : public ConfigMirror<AppSettingProps, &Config::appSetting> {
public:
    using ConfigMirror::ConfigMirror;
};

class WindowSetting final : public detail::Updatable<ConfigMirror<WindowProps, &Config::windowProps>> {
public:
    using Updatable::Updatable;
};

class VpnSetting final : public ConfigMirror<VpnProps, &Config::vpnProps> {
public:
    using ConfigMirror::ConfigMirror;
};

class NetworkSetting final : public detail::Updatable<ConfigMirror<NetworkProps, &Config::networkProps>> {
public:
    using Updatable::Updatable;
};

class ThemeSetting final : public ConfigMirror<ThemeProps, &Config::themeProps> {
public:
    using ConfigMirror::ConfigMirror;
};

class Profiles final : public ConfigMirror<QList<Profile>, &Config::profiles> {
public:
    using ConfigMirror::ConfigMirror;
    // Adds `profile`, or replaces the one with its id in place, under a label
    // no other profile uses (judged against the list before the change).
    void setProfile(const Profile& profile);
    // Assigns a new list without the profiles of `id`, even when none had it.
    void deleteProfileById(const QString& id);
};

class CurrentProfileId final : public ConfigMirror<std::optional<QString>, &Config::currentProfileId> {
public:
    using ConfigMirror::ConfigMirror;
};

class AppDAVSetting final : public ConfigMirror<std::optional<DAV>, &Config::dav> {
public:
    using ConfigMirror::ConfigMirror;
};

class OverrideDns final : public ConfigMirror<bool, &Config::overrideDns> {
public:
    using ConfigMirror::ConfigMirror;
};

class HotKeyActions final : public ConfigMirror<QList<HotKeyAction>, &Config::hotKeyActions> {
public:
    using ConfigMirror::ConfigMirror;
};

class ProxiesStyleSetting final : public ConfigMirror<ProxiesStyle, &Config::proxiesStyle> {
public:
    using ConfigMirror::ConfigMirror;
};

class ScriptState final : public ConfigMirror<ScriptProps, &Config::scriptProps> {
public:
    using ConfigMirror::ConfigMirror;
};

class PatchClashConfig final
    : public detail::Updatable<ConfigMirror<ClashConfig, &Config::patchClashConfig>> {
public:
    using Updatable::Updatable;
};

// The label a profile of `id` is stored under: `label` (or `id` when none) as
// long as no other profile carries it, else the rule again on its overwrite
// label ("Work" → "Work(1)"). An unlabelled profile whose id is free keeps no label.
std::optional<QString> profileLabelFor(const QList<Profile>& profiles, const std::optional<QString>& label,
                                       const QString& id);

extern const Provider<AppSetting> appSettingProvider;
extern const Provider<WindowSetting> windowSettingProvider;
extern const Provider<VpnSetting> vpnSettingProvider;
extern const Provider<NetworkSetting> networkSettingProvider;
extern const Provider<ThemeSetting> themeSettingProvider;
extern const Provider<Profiles> profilesProvider;
extern const Provider<CurrentProfileId> currentProfileIdProvider;
extern const Provider<AppDAVSetting> appDAVSettingProvider;
extern const Provider<OverrideDns> overrideDnsProvider;
extern const Provider<HotKeyActions> hotKeyActionsProvider;
extern const Provider<ProxiesStyleSetting> proxiesStyleSettingProvider;
extern const Provider<ScriptState> scriptStateProvider;
extern const Provider<PatchClashConfig> patchClashConfigProvider;

} // namespace nuvora
