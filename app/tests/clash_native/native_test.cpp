/*
 * Drives the engine library in-process, through the handler and through the ports that carry its
 * answers back. The cases cover loading, concurrent actions, a quick start followed by state
 * queries, and the delivery rules of a single port. Cases that need a working engine share one
 * library instance, so engine state set by one case is still there for the next. Replies and
 * pushes arrive through the Qt event loop, which runTask and the spin helpers keep turning.
 */
#include "clash/native/clash_lib_handler.h"
#include "clash/native/native_port.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <thread>

using namespace std::chrono_literals;
using nuvora::test::runTask;

namespace nuvora {
namespace {

// The real stand-in engine library, opened once and shared by the cases of a run
// (the library is never unloaded).
ClashLibHandler& engineLibrary() {
    static auto* library = new ClashLibHandler(QStringLiteral(LIBCLASH_PATH));
    return *library;
}

Json parsed(const QString& text) {
    return Json::parse(text.toStdString());
}

// The list is taken by value because a coroutine may outlive the temporaries of its caller; the
// copy lives in the coroutine frame.
QCoro::Task<std::vector<QString>> invokeAll(ClashLibHandler* lib, std::vector<QString> actions) {
    // QCoro tasks start when they are called, not when they are awaited, so all actions are sent
    // before the first reply is awaited. The replies come out in the order of the actions,
    // whichever finishes first.
    std::vector<QCoro::Task<QString>> calls;
    for (const QString& action : actions)
        calls.push_back(lib->invokeAction(action)); // all in flight at once
    std::vector<QString> replies;
    for (auto& call : calls)
        replies.push_back(co_await std::move(call));
    co_return replies;
}

TEST(NativeLibrary, MissingLibraryOrFunctionFailsCreation) {
    EXPECT_THROW(ClashLibHandler(QStringLiteral("/nonexistent/libclash.so")), NativeLibraryError);
    try {
        // libc loads without trouble but has no initNativeApiBridge, so this reaches the function
        // lookup, unlike the missing path above. The error must name the function.
        ClashLibHandler handler(QStringLiteral("libc.so.6"));
        ADD_FAILURE() << "libc accepted as the engine library";
    } catch (const NativeLibraryError& e) {
        EXPECT_NE(std::string(e.what()).find("initNativeApiBridge"), std::string::npos) << e.what();
    }
}

TEST(NativeLibrary, LooksNextToTheExecutableByDefault) {
    EXPECT_EQ(ClashLibHandler::libraryPath(), QCoreApplication::applicationDirPath() + "/libclash.so");
}

TEST(NativeLibrary, ActionsAnswerThroughTheirOwnPorts) {
    ClashLibHandler& lib = engineLibrary();
    // The method of "a" and "c" is the same, so only the id tells whether a reply reached the
    // right caller. Text that is not JSON must still be answered, with code -1, or its task would
    // never finish.
    const std::vector<QString> replies = runTask(
        invokeAll(&lib, {R"({"method":"getIsInit","data":null,"id":"a"})",
                         R"({"method":"getMemory","data":null,"id":"b"})",
                         R"({"method":"getIsInit","data":null,"id":"c"})", QStringLiteral("not json")}));
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(parsed(replies[0])["id"], "a");
    EXPECT_TRUE(parsed(replies[0])["data"].is_boolean());
    EXPECT_EQ(parsed(replies[1])["id"], "b");
    EXPECT_EQ(parsed(replies[2])["id"], "c");
    EXPECT_EQ(parsed(replies[3])["code"], -1);
}

TEST(NativeLibrary, QuickStartThenReadsTheEngineState) {
    ClashLibHandler& lib = engineLibrary();
    NativePort pushes;
    QSignalSpy pushed(&pushes, &NativePort::received);
    lib.attachMessagePort(pushes.id());
    runTask(lib.invokeAction(R"({"method":"startLog","data":null,"id":"log"})"));

    InitParams init{test::TempEnv::current()->appData(), 6};
    CoreState state;
    state.currentProfileName = "work";
    state.bypassDomain = {"example.org"};
    // The rule points to a target that is defined nowhere. quickStart reports failure as a text
    // and success as an empty one, and the failed attempt must not block the good one below.
    SetupParams broken;
    broken.config = {{"mixed-port", 0}, {"rule", {"MATCH,NOWHERE"}}};
    EXPECT_TRUE(runTask(lib.quickStart(init, broken, state)).contains("NOWHERE"));

    SetupParams setup;
    setup.config = {{"mixed-port", 0}, {"log-level", "info"}};
    EXPECT_EQ(runTask(lib.quickStart(init, setup, state)), "");
    EXPECT_TRUE(runTask(lib.startListener()));
    EXPECT_EQ(lib.getCurrentProfileName(), "work");
    const Traffic traffic = lib.getTraffic();
    EXPECT_EQ(traffic.up.value, 0);
    EXPECT_EQ(traffic.down.value, 0);

    lib.updateDns(QStringLiteral("127.0.0.53"));
    // The address comes from updateDns just above, the bypass list from the state handed to
    // quickStart.
    const AndroidVpnOptions options = lib.getAndroidVpnOptions();
    EXPECT_EQ(options.dnsServerAddress, "127.0.0.53");
    EXPECT_EQ(options.bypassDomain, std::vector<QString>{"example.org"});

    // The configuration's log lines come back as pushes on the attached port.
    ASSERT_TRUE(test::spinUntil([&] { return !pushed.isEmpty(); }));
    EXPECT_EQ(parsed(pushed.front().front().toString())["type"], "log");
    // The library outlives this case, so the port is detached before pushes goes out of scope.
    lib.attachMessagePort(0);
}

TEST(NativeLibrary, PortsDeliverOnTheirThreadUntilClosed) {
    BrambletNativeApi* api = NativePort::nativeApi();
    ASSERT_EQ(api->version, BRAMBLET_NATIVE_API_VERSION);
    NativePort port;
    QSignalSpy received(&port, &NativePort::received);
    EXPECT_EQ(api->postText(port.id(), "first"), 1);
    // Posting from another thread is allowed. The join makes the order certain, and the two bytes
    // c3 a4 must arrive as one UTF-8 character.
    std::thread([&] { api->postText(port.id(), "second \xc3\xa4"); }).join();
    EXPECT_TRUE(received.isEmpty()) << "delivered on the owner's event loop, not in the post";
    ASSERT_TRUE(test::spinUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received.at(0).at(0).toString(), "first");
    EXPECT_EQ(received.at(1).at(0).toString(), QString::fromUtf8("second \xc3\xa4"));

    // The post is accepted and returns 1, but the event loop has not run yet when the port closes,
    // so the text is dropped. Later posts return 0.
    EXPECT_EQ(api->postText(port.id(), "posted before the close"), 1);
    port.close();
    EXPECT_EQ(api->postText(port.id(), "after the close"), 0);
    EXPECT_EQ(api->postText(0, "no port"), 0);
    // Gives the event loop time to deliver a late text, so that the count of 2 means something.
    test::spin(50ms);
    EXPECT_EQ(received.size(), 2);
}

} // namespace
} // namespace nuvora
