#include "main/library/app_entry.h"

#include "common/native_channels.h"
#include "main/main.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#if defined(_WIN32)
#define NUVORA_APP_EXPORT extern "C" __declspec(dllexport)
#else
#define NUVORA_APP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace nuvora {

namespace {

NuvoraHost* lentHost = nullptr;
// Set by the two registrations of our own native halves.
bool proxyWanted = false;
bool windowExtWanted = false;

void keepHost(const NuvoraPluginRegistrar* registrar) {
    if (registrar && registrar->host)
        lentHost = registrar->host;
}

} // namespace

const NuvoraHost* runnerHost() {
    return lentHost;
}

} // namespace nuvora

// Our own native halves ("proxy" and "window_ext") are put in the channel
// registry by the entry, once the application is named: their options name the
// application data folder, which must not be resolved before that.
NUVORA_APP_EXPORT void ProxyPluginCApiRegisterWithRegistrar(NuvoraPluginRegistrar* registrar) {
    nuvora::keepHost(registrar);
    nuvora::proxyWanted = true;
}

NUVORA_APP_EXPORT void WindowExtPluginCApiRegisterWithRegistrar(NuvoraPluginRegistrar* registrar) {
    nuvora::keepHost(registrar);
    nuvora::windowExtWanted = true;
}

// The other kinds are served in-process by Qt and the app's own modules (or not
// used on the desktop); their registrations only take note of the host.
#define NUVORA_NO_NATIVE_HALF(plugin)                                                                        \
    NUVORA_APP_EXPORT void plugin##RegisterWithRegistrar(NuvoraPluginRegistrar* registrar) {                 \
        nuvora::keepHost(registrar);                                                                         \
    }
NUVORA_NO_NATIVE_HALF(AppLinkPlugin)
NUVORA_NO_NATIVE_HALF(ConnectivityPlugin)
NUVORA_NO_NATIVE_HALF(DesktopAccentPlugin)
NUVORA_NO_NATIVE_HALF(FileSelectorPlugin)
NUVORA_NO_NATIVE_HALF(GlassEffectPlugin)
NUVORA_NO_NATIVE_HALF(JsEnginePlugin)
NUVORA_NO_NATIVE_HALF(KeychainPlugin)
NUVORA_NO_NATIVE_HALF(MediaGalleryPlugin)
NUVORA_NO_NATIVE_HALF(NativeHotKeyPlugin)
NUVORA_NO_NATIVE_HALF(NativeKvStorePlugin)
NUVORA_NO_NATIVE_HALF(PermissionsPlugin)
NUVORA_NO_NATIVE_HALF(ScreenListPlugin)
NUVORA_NO_NATIVE_HALF(SqliteLibsPlugin)
NUVORA_NO_NATIVE_HALF(TrayMenuPlugin)
NUVORA_NO_NATIVE_HALF(UrlLauncherPlugin)
NUVORA_NO_NATIVE_HALF(WindowManagerPlugin)
#undef NUVORA_NO_NATIVE_HALF

NUVORA_APP_EXPORT int nuvora_app_main(NuvoraHost* host, int argc, const char* const* argv) {
    if (host)
        nuvora::lentHost = host;
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromUtf8(argv[i]));
    // The root view is built in the runner's window once start-up is done;
    // the window shows when the view is ready (or not at all, when silent).
    if (host && host->window) {
        if (host->waitForView)
            host->waitForView(host->context);
        nuvora::RunnerWindow window;
        window.window = static_cast<QWidget*>(host->window);
        if (host->viewReady)
            window.viewReady = [host] { host->viewReady(host->context); };
        nuvora::setRunnerWindow(std::move(window));
    }
    // Names the application and starts start-up; returns at its first wait.
    nuvora::main(arguments);
    // The two halves are made together.
    if (nuvora::proxyWanted || nuvora::windowExtWanted)
        nuvora::registerNativeChannels();
    return 0;
}
