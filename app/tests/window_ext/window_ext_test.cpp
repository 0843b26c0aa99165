/*
 * Checks how a request to terminate reaches the listeners of the window manager extension, whether
 * it comes from SIGTERM, from a call over the channel or from the application's session signal.
 * The registry carries the native half's call to the manager, which starts its listeners in the
 * order they were added. Two recorders write to one shared log and then wait at one shared gate,
 * so a test can look at the log between the start and the end of their work.
 */
#include "window_ext/window_ext_manager.h"

#include "async/future.h"
#include "common/native_channels.h"

#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace nuvora;
using namespace nuvora::test;

namespace {

// Records when its terminate work starts and ends; the work waits for `gate`.
class Recorder final : public WindowExtListener {
public:
    Recorder(QStringList& log, QString name, Completer<int> gate)
        : _log(log)
        , _name(std::move(name))
        , _gate(std::move(gate)) {}

    QCoro::Task<> onShouldTerminate() override {
        _log << _name + " started";
        if (onStart)
            onStart();
        // A QCoro task runs at once up to its first suspension, so the start is logged during the
        // dispatch itself, and the end only after the gate completes.
        co_await _gate.future();
        _log << _name + " ended";
    }

    std::function<void()> onStart;

private:
    QStringList& _log;
    QString _name;
    Completer<int> _gate;
};

class WindowExtTest : public testing::Test {
protected:
    void SetUp() override {
        _registry = std::make_unique<ChannelRegistry>();
        registerNativeChannels(*_registry, {TempEnv::current()->appData() + "/saved", "XFCE"});
        _manager = std::make_unique<WindowExtManager>(*_registry);
        _manager->addListener(&_first);
        _manager->addListener(&_second);
    }

    Json call(const char* method) {
        MethodCall request{method, nullptr};
        return runTask(_registry->callClient("window_ext", std::move(request)));
    }

    QStringList _log;
    Completer<int> _gate;
    // Built from the log and the gate, so both must be declared above. The manager stands last and
    // is destroyed first, before the registry it refers to and the recorders it was given.
    Recorder _first{_log, "first", _gate};
    Recorder _second{_log, "second", _gate};
    std::unique_ptr<ChannelRegistry> _registry;
    std::unique_ptr<WindowExtManager> _manager;
};

TEST_F(WindowExtTest, SigtermStartsEveryListenerInOrderAndStopsEndingTheProcess) {
    // Sent to the test's own process: with SIGTERM's default action the whole run would end here,
    // so reaching the next line already shows that the signal is caught.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(spinUntil([&] { return _log.size() == 2; }, 5s)) << _log.join(", ").toStdString();
    EXPECT_EQ(_log, (QStringList{"first started", "second started"}));
    _gate.complete(1);
    ASSERT_TRUE(spinUntil([&] { return _log.size() == 4; }, 5s));

    // Once the native half is gone, SIGTERM is as it was before.
    _manager.reset();
    // The manager was built on a reference to the registry, so it goes first. A null new action
    // makes sigaction only read the current one.
    _registry.reset();
    struct sigaction current = {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST_F(WindowExtTest, ShouldTerminateIsAnsweredBeforeTheListenersFinish) {
    EXPECT_TRUE(call("shouldTerminate").is_null());
    // The gate is still closed, so a reply that waited for the listeners could not have come. Only
    // the two starts are logged.
    EXPECT_EQ(_log, (QStringList{"first started", "second started"}));
    _gate.complete(1);
    EXPECT_TRUE(spinUntil([&] { return _log.size() == 4; }, 5s));
}

TEST_F(WindowExtTest, OtherCallsChangeNothing) {
    for (const char* method : {"taskbarCreated", "somethingElse"})
        EXPECT_TRUE(call(method).is_null()) << method;
    spin(50ms);
    EXPECT_TRUE(_log.isEmpty());
    // Without a manager the native side's calls are not seen.
    _manager.reset();
    EXPECT_TRUE(call("shouldTerminate").is_null());
    EXPECT_TRUE(_log.isEmpty());
}

TEST_F(WindowExtTest, AListenerAddedDuringTheDispatchIsRefused) {
    Completer<int> never;
    QStringList lateLog;
    Recorder late(lateLog, "late", never);
    _first.onStart = [&] { _manager->addListener(&late); };
    call("shouldTerminate");
    // With the hook gone, the second call adds nobody. It would reach the late listener if the
    // first dispatch had kept it, so the empty log covers both rounds.
    _first.onStart = nullptr;
    call("shouldTerminate");
    EXPECT_TRUE(lateLog.isEmpty());
    EXPECT_EQ(_log.count("first started"), 2);
}

TEST_F(WindowExtTest, TheSessionsEndUnderAGuiApplicationIsATerminateRequest) {
    ASSERT_TRUE(QCoreApplication::instance()->inherits("QGuiApplication"));
    // The session manager's request, as the platform would emit it; the native
    // half reads none of its argument.
    alignas(std::max_align_t) char sessionManager[256] = {};
    // The signal is invoked by name, with its argument passed as a raw address under the type name
    // of its signature. The direct connection finishes inside the call, while the local buffer
    // still exists.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "commitDataRequest",
                                          Qt::DirectConnection,
                                          QGenericArgument("QSessionManager&", sessionManager)));
    ASSERT_TRUE(spinUntil([&] { return _log.size() == 2; }, 5s));
    EXPECT_EQ(_log, (QStringList{"first started", "second started"}));
}

} // namespace
