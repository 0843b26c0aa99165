#pragma once

#include "app_entry.h"

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace nuvora::runner {

// One native plug-in's registration: its name and its entry point.
struct PluginEntry {
    const char* name;
    NuvoraRegisterPlugin registerWithRegistrar;
};

inline constexpr std::size_t pluginCount = 18;

// The app library, bound by name: its entry and all the plug-in registrations.
class AppLibrary final {
public:
    // Loads the library at the absolute `path` (nothing is looked up elsewhere)
    // and resolves every symbol. Nothing when the file cannot be loaded or any
    // symbol is missing; then nothing of it has run beyond its loading.
    static std::optional<AppLibrary> open(const QString& path);

    // Calls each registration once, in the fixed order, with a registrar of
    // its name that lends `host`.
    void registerNativePlugins(NuvoraHost* host) const;

    // Calls the entry with `arguments` (UTF-8, after the program name).
    int runEntry(NuvoraHost* host, const std::vector<std::string>& arguments) const;

private:
    AppLibrary() = default;

    NuvoraAppMain _entry = nullptr;
    std::array<PluginEntry, pluginCount> _plugins{};
};

} // namespace nuvora::runner
