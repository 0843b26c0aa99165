/*
 * Binds the app library at run time by symbol name. AppLibrary::open hands out an object only once
 * the entry and the plug-in registrations are resolved, so the other two methods call their
 * pointers without null checks. The runner registers the plug-ins before it runs the entry.
 */
#include "app_library.h"

#include <QLibrary>

namespace nuvora::runner {

namespace {

#define NUVORA_PLUGIN_NAME(name) #name,
constexpr std::array<const char*, pluginCount> pluginNames{NUVORA_PLUGIN_NAMES(NUVORA_PLUGIN_NAME)};
#undef NUVORA_PLUGIN_NAME

} // namespace

std::optional<AppLibrary> AppLibrary::open(const QString& path) {
    // Never unloaded: the app's objects live until the process ends.
    QLibrary library(path);
    if (!library.load())
        return std::nullopt;
    AppLibrary app;
    app._entry = reinterpret_cast<NuvoraAppMain>(library.resolve(NUVORA_APP_MAIN_SYMBOL));
    if (!app._entry)
        return std::nullopt;
    for (std::size_t i = 0; i < pluginCount; ++i) {
        const std::string symbol = std::string(pluginNames[i]) + "RegisterWithRegistrar";
        auto entry = reinterpret_cast<NuvoraRegisterPlugin>(library.resolve(symbol.c_str()));
        if (!entry)
            return std::nullopt;
        app._plugins[i] = {pluginNames[i], entry};
    }
    return app;
}

void AppLibrary::registerNativePlugins(NuvoraHost* host) const {
    for (const PluginEntry& plugin : _plugins) {
        // The registrar lives only for this turn of the loop, so a plug-in must not keep its
        // address.
        NuvoraPluginRegistrar registrar{plugin.name, host};
        plugin.registerWithRegistrar(&registrar);
    }
}

int AppLibrary::runEntry(NuvoraHost* host, const std::vector<std::string>& arguments) const {
    std::vector<const char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    // The closing null is not counted: two arguments give a count of 2 and three pointers.
    argv.push_back(nullptr);
    return _entry(host, int(arguments.size()), argv.data());
}

} // namespace nuvora::runner
