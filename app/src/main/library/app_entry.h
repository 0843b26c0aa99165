#pragma once

// The app library's exported C interface, the only symbols `data/app.so`
// exports. Plain C, so the runner binds it by name without linking the app.

#ifdef __cplusplus
extern "C" {
#endif

// What the runner lends the app for the whole run. Callbacks run on the UI
// thread and take `context`.
typedef struct NuvoraHost {
    // The runner's main window (a top-level QWidget, hidden at first); the
    // app places its root view in it.
    void* window;
    void* context;
    // Called by the entry before it returns: the window is not shown when the
    // entry returns but at `viewReady`.
    void (*waitForView)(void* context);
    // The root view has drawn its first frame: shows the window, unless the
    // launch is silent.
    void (*viewReady)(void* context);
    // This launch starts in the background: the runner never shows the window
    // itself; the app shows it when it wants to.
    void (*launchSilently)(void* context);
} NuvoraHost;

// Given to one plug-in's registration entry point: the name it is
// registered under and the host. Valid only during the call.
typedef struct NuvoraPluginRegistrar {
    const char* name;
    NuvoraHost* host;
} NuvoraPluginRegistrar;

typedef void (*NuvoraRegisterPlugin)(NuvoraPluginRegistrar* registrar);

// The entry: `argv` holds the runner's arguments after the program name, as
// UTF-8 texts. Runs once, after the plug-ins are registered, with the
// application object and the message loop's thread; returns 0 once start-up
// is under way.
typedef int (*NuvoraAppMain)(NuvoraHost* host, int argc, const char* const* argv);

#define NUVORA_APP_MAIN_SYMBOL "nuvora_app_main"

// The registration entry points, in the order the runner calls them (their
// registration names sorted by character code).
#define NUVORA_PLUGIN_NAMES(X)                                                                               \
    X(AppLinkPlugin)                                                                                         \
    X(ConnectivityPlugin)                                                                                    \
    X(DesktopAccentPlugin)                                                                                   \
    X(FileSelectorPlugin)                                                                                    \
    X(GlassEffectPlugin)                                                                                     \
    X(JsEnginePlugin)                                                                                        \
    X(KeychainPlugin)                                                                                        \
    X(MediaGalleryPlugin)                                                                                    \
    X(NativeHotKeyPlugin)                                                                                    \
    X(NativeKvStorePlugin)                                                                                   \
    X(PermissionsPlugin)                                                                                     \
    X(ProxyPluginCApi)                                                                                       \
    X(ScreenListPlugin)                                                                                      \
    X(SqliteLibsPlugin)                                                                                      \
    X(TrayMenuPlugin)                                                                                        \
    X(UrlLauncherPlugin)                                                                                     \
    X(WindowExtPluginCApi)                                                                                   \
    X(WindowManagerPlugin)

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace nuvora {

// The host the runner lent at start, or null when the app was not started by
// the runner (tests, the small client program).
const NuvoraHost* runnerHost();

} // namespace nuvora
#endif
