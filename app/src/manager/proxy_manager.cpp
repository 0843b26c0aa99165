#include "manager/proxy_manager.h"

#include "async/future.h"
#include "common/platform_channel.h"
#include "models/view_state.h"
#include "providers/derived_providers.h"
#include "proxy/system_proxy_plugin.h"

#include <optional>
#include <utility>

namespace nuvora {

namespace {

// The answer says nothing this wrapper acts on; a channel without a native
// half (or one that failed) is no fault of the client's.
QCoro::Task<> ignoringAnswer(QCoro::Task<std::optional<bool>> call) {
    try {
        co_await std::move(call);
    } catch (const ChannelError&) {
    }
}

} // namespace

ProxyManager::ProxyManager(ProviderContainer& ref, Dependencies dependencies)
    : _dependencies(std::move(dependencies)) {
    if (!_dependencies.platform)
        _dependencies.platform = []() -> ProxyPlatform& { return ProxyPlatform::instance(); };
    _subscription = ref.listen(
        proxyStateProvider, [this](const ProxyState*, const ProxyState& next) { apply(next); }, true);
}

void ProxyManager::apply(const ProxyState& state) {
    ProxyPlatform& platform = _dependencies.platform();
    if (state.isStart && state.systemProxy)
        detached(ignoringAnswer(platform.startProxy(state.port, state.bassDomain)));
    else
        detached(ignoringAnswer(platform.stopProxy()));
}

} // namespace nuvora
