/*
 * Checks what the Vpn plugin sends and answers over the "vpn" channel of a ChannelRegistry. Calls
 * to start and stop go out to a native handler, if one is set, and calls from the native side come
 * in through callClient() and reach the plugin's listeners and handlers. The Vpn object is built
 * on the registry before the native side calls in.
 */
#include "plugins/vpn.h"

#include "common/native_channels.h"

#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

using namespace nuvora;
using namespace nuvora::test;

namespace {

struct DnsLog final : VpnListener {
    QStringList seen;
    void onDnsChanged(const QString& dns) override { seen << dns; }
};

TEST(VpnTest, StartAndStopFailWithoutANativeHalfEvenWithOursRegistered) {
    ChannelRegistry registry;
    registerNativeChannels(registry, {TempEnv::current()->appData() + "/saved", "XFCE"});
    Vpn vpn(registry);
    // A call that returns normally gives the kind failed, so it does not pass for the expected
    // noNativeHalf.
    const auto kindOf = [](QCoro::Task<std::optional<bool>> call) {
        try {
            runTask(std::move(call));
        } catch (const ChannelError& e) {
            return e.kind();
        }
        return ChannelError::Kind::failed;
    };
    EXPECT_EQ(kindOf(vpn.start(AndroidVpnOptions{})), ChannelError::Kind::noNativeHalf);
    EXPECT_EQ(kindOf(vpn.stop()), ChannelError::Kind::noNativeHalf);
}

TEST(VpnTest, StartSendsTheOptionsAsJsonText) {
    ChannelRegistry registry;
    Json received;
    registry.setNativeHandler("vpn", [&received](MethodCall call) -> QCoro::Task<Json> {
        received = call.arguments;
        // The inner lambda captures nothing, so its coroutine does not depend on a lambda object
        // that is gone by the time it runs on.
        return []() -> QCoro::Task<Json> { co_return Json(true); }();
    });
    Vpn vpn(registry);
    AndroidVpnOptions options;
    options.port = 7890;
    options.bypassDomain = {"localhost"};
    EXPECT_EQ(runTask(vpn.start(options)), true);
    ASSERT_TRUE(received.contains("data") && received["data"].is_string());
    // The options travel as one JSON text under "data", not as a nested object. The text is parsed
    // before comparing, so its spacing does not matter.
    EXPECT_EQ(Json::parse(received["data"].get<std::string>()), toJson(options));
}

TEST(VpnTest, CallsFromTheNativeSide) {
    ChannelRegistry registry;
    Vpn vpn(registry);
    DnsLog listener;
    vpn.addListener(&listener);
    int collections = 0;
    const auto call = [&](const char* method, Json arguments = nullptr) {
        MethodCall request{method, std::move(arguments)};
        return runTask(registry.callClient("vpn", std::move(request)));
    };

    EXPECT_EQ(call("getStartForegroundParams"), Json(""));
    vpn.setStartForegroundParamsHandler([] { return QStringLiteral("{\"title\":\"p\"}"); });
    EXPECT_EQ(call("getStartForegroundParams"), Json("{\"title\":\"p\"}"));
    EXPECT_EQ(call("status"), Json(false));
    EXPECT_TRUE(call("dnsChanged", "1.1.1.1").is_null());
    EXPECT_EQ(listener.seen, QStringList{"1.1.1.1"});
    EXPECT_TRUE(call("gc").is_null());
    vpn.setGcHandler([&] { ++collections; });
    EXPECT_TRUE(call("gc").is_null());
    // The first "gc" came before the handler was set and was answered with null, so one collection
    // is counted.
    EXPECT_EQ(collections, 1);
    EXPECT_TRUE(call("unknown").is_null());
}

} // namespace
