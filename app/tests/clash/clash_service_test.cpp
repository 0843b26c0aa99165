/*
 * Drives a ClashService against a real engine process, or a bash script in its place, and checks
 * what callers receive when the engine starts, stops, restarts or misbehaves. The service listens
 * on a loopback port and the engine connects back to it; requests and replies then travel as one
 * JSON object per line, matched by id. The tests read the logged text through print and shorten
 * the call limits with timeScale. Engine faults are switched on through environment variables, so
 * these must be set before the engine that should show them is started.
 */
#include "engine_fixture.h"

#include "support/temp_env.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <vector>

namespace nuvora::test {
namespace {

QCoro::Task<std::vector<int>> completionOrder(ClashService* service) {
    // Issued before the engine connects: all wait, then go out in this order.
    std::vector<int> order;
    // A QCoro task starts running when it is called, not when it is awaited. All three requests
    // are therefore issued before the first co_await gives control back to the loop.
    auto first = service->isInit();
    auto second = service->getMemory();
    auto third = service->forceGc();
    co_await std::move(first);
    order.push_back(1);
    co_await std::move(second);
    order.push_back(2);
    co_await std::move(third);
    order.push_back(3);
    co_return order;
}

TEST_F(EngineTest, PreloadAnswersOnceBoundAndQueuedRequestsGoOutWhenTheEngineConnects) {
    auto service = startService();
    EXPECT_TRUE(runTask(service->preload()));
    EXPECT_GT(service->port(), 0);
    EXPECT_FALSE(service->isConnected()) << "preload must not wait for the engine";
    EXPECT_EQ(runTask(completionOrder(service.get())), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(service->enginePid().has_value());
    EXPECT_FALSE(service->startedByHelper());
}

TEST_F(EngineTest, PreloadAnswersAlsoWhenTheEngineCannotStart) {
    auto service = startService(QStringLiteral("/nonexistent/BrambletCore"));
    // True here says only that the port is bound; a missing engine program shows in the calls that
    // follow.
    EXPECT_TRUE(runTask(service->preload()));
    // Noticed at once: the call fails now instead of after its 30 s limit.
    EXPECT_FALSE(runTask(service->isInit(), 2s));
    // An empty text is how validateConfig reports a valid configuration, so a call without an
    // answer must return engineNoAnswer instead of an empty default.
    EXPECT_EQ(runTask(service->validateConfig(QStringLiteral("mode: rule\n")), 2s), engineNoAnswer);
    EXPECT_TRUE(print.contains(QStringLiteral("the engine could not be started")));
}

TEST_F(EngineTest, AnEngineThatExitsFailsPendingAndNewCallsAtOnce) {
    // With its answer dropped by the engine, validateConfig is sure to be still pending when the
    // process is killed.
    EnvVar drop("NUVORA_ENGINE_FAULT_DROP", "validateConfig");
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    const qint64 pid = *service->enginePid();
    auto pending = service->validateConfig(QStringLiteral("mode: rule\n"));
    // Gives the request time to reach the engine, so that the kill hits a call already sent and
    // not one still queued.
    spin(100ms);
    ::kill(pid_t(pid), SIGKILL);
    EXPECT_EQ(runTask(std::move(pending), 3s), engineNoAnswer);
    // A call made after the engine's death gets its default, an empty object, within 1 s and does
    // not wait for a new engine.
    EXPECT_EQ(runTask(service->getProxies(), 1s), Json::object());
    EXPECT_TRUE(print.contains(QStringLiteral("the engine ended abnormally")) ||
                print.contains(QStringLiteral("the engine exited")));
}

TEST_F(EngineTest, ARestartStartsANewEngineThatAnswers) {
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    const qint64 first = *service->enginePid();
    EXPECT_FALSE(runTask(service->isInit()));
    // A second restart while one runs returns at once and starts nothing.
    auto restart = service->reStart();
    runTask(service->reStart(), 1s);
    runTask(std::move(restart));
    ASSERT_TRUE(waitConnected(*service));
    ASSERT_TRUE(service->enginePid().has_value());
    EXPECT_NE(*service->enginePid(), first);
    // Signal 0 sends nothing and only asks whether the process exists; the result turns nonzero
    // once the old engine has ended and been reaped.
    EXPECT_TRUE(spinUntil([&] { return ::kill(pid_t(first), 0) != 0; }));
    // False is also what isInit returns when no answer comes, so the true from forceGc below is
    // what shows that the new engine answers.
    EXPECT_FALSE(runTask(service->isInit()));
    EXPECT_TRUE(runTask(service->forceGc()));
}

// Its first run never connects; later runs connect, note every request line
// they receive and answer each with true.
const char* const secondRunEngine = R"(#!/bin/bash
dir=$(dirname "$0")
if [ ! -e "$dir/started-once" ]; then touch "$dir/started-once"; exec sleep 30; fi
exec 3<>/dev/tcp/127.0.0.1/$1
while IFS= read -r line <&3; do
  printf '%s\n' "$line" >> "$dir/received"
  id=${line#*\"id\":\"}; id=${id%%\"*}
  method=${line#*\"method\":\"}; method=${method%%\"*}
  printf '{"method":"%s","data":true,"id":"%s"}\n' "$method" "$id" >&3
done
)";

// The script's first run leaves a marker file and sleeps without connecting, so getMemory stays
// queued until the restart drops it and its caller gets an empty text. The second run finds the
// marker, connects and answers true, which is what forceGc receives.
TEST_F(EngineTest, RequestsWaitingAtARestartAreDroppedAndLaterOnesGoToTheNewEngine) {
    timeScale = 0.02;
    auto service = startService(writeScript(QStringLiteral("engine"), secondRunEngine));
    const QString marker = TempEnv::current()->root() + QStringLiteral("/started-once");
    // The restart must not come before the marker exists. Otherwise the second run would take the
    // script's first branch again, never connect, and leave forceGc without an answer.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(marker); }));
    auto dropped = service->getMemory(); // waits for a connection that never comes
    runTask(service->reStart());
    auto answered = service->forceGc();
    EXPECT_EQ(runTask(std::move(dropped)), QString());
    EXPECT_TRUE(runTask(std::move(answered)));
    QFile received(TempEnv::current()->root() + QStringLiteral("/received"));
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    // The script notes each line it reads, so this file shows what was really sent. Finding
    // forceGc in it proves that the noting works, which gives the missing getMemory its meaning.
    const QByteArray lines = received.readAll();
    EXPECT_TRUE(lines.contains("\"forceGc\""));
    EXPECT_FALSE(lines.contains("getMemory")) << "a request waiting at a restart is never written";
}

// Connects twice from the same process; reads the request on the first
// connection and answers it there, and notes whether the second one was cut.
const char* const twoConnectionEngine = R"(#!/bin/bash
dir=$(dirname "$0")
exec 3<>/dev/tcp/127.0.0.1/$1
sleep 0.2
exec 4<>/dev/tcp/127.0.0.1/$1
IFS= read -r line <&3
id=${line#*\"id\":\"}; id=${id%%\"*}
printf '{"method":"getIsInit","data":true,"id":"%s"}\n' "$id" >&3
if ! IFS= read -r -t 5 other <&4; then touch "$dir/second-closed"; fi
exec sleep 30
)";

// Both connections come from the process the service started, so its identity cannot tell them
// apart; what counts is that one is already accepted. The script reads and answers only on its
// first connection, so a true from isInit shows that requests still go there.
TEST_F(EngineTest, ASecondConnectionFromTheSameStartIsRefusedAndLoggedRequestsKeepGoingToTheFirst) {
    auto service = startService(writeScript(QStringLiteral("engine"), twoConnectionEngine));
    int connections = 0;
    QObject::connect(service.get(), &ClashService::engineConnected, [&] { ++connections; });
    // The script opens its second connection before it reads any request. Waiting for the refusal
    // first means that isInit is sent when both connections have been dealt with.
    ASSERT_TRUE(spinUntil([&] { return print.contains(QStringLiteral("refused a loopback connection")); }))
        << print.all().toStdString();
    EXPECT_TRUE(print.contains(QStringLiteral("already connected")));
    EXPECT_TRUE(runTask(service->isInit()));
    EXPECT_EQ(connections, 1);
    EXPECT_TRUE(spinUntil(
        [&] { return QFile::exists(TempEnv::current()->root() + QStringLiteral("/second-closed")); }));
    // A restart opens the window for the next start's one connection.
    runTask(service->reStart());
    // The script runs again from the start: its first connection is accepted and raises the count
    // from 1 to 2, while its second one does not count.
    EXPECT_TRUE(spinUntil([&] { return connections == 2; }));
}

// What the engine's mixed port answers a CONNECT request, up to the blank line.
QByteArray connectThrough(QTcpSocket& socket, quint16 proxyPort, quint16 target) {
    socket.connectToHost(QHostAddress::LocalHost, proxyPort);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write("CONNECT 127.0.0.1:" + QByteArray::number(target) +
                 " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(target) + "\r\n\r\n");
    QByteArray head;
    // Spins the event loop and does not block on the socket, because the service at the far end of
    // the tunnel lives in this process and needs the loop to handle the new connection. The head
    // may come in pieces, so they are joined until the blank line, a disconnect or 5 s.
    spinUntil(
        [&] {
            head += socket.readAll();
            return head.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
        },
        5s);
    return head;
}

TEST_F(EngineTest, ATunnelThroughTheEnginesProxyPortToTheControlPortDoesNotDisplaceTheEngine) {
    auto service = startService();
    ASSERT_TRUE(runTask(service->preload()));
    // The engine lets its proxy reach this one loopback port, as a deputy would.
    EnvVar loopback("NUVORA_ENGINE_FAULT_LOOPBACK_PORTS", QByteArray::number(service->port()));
    // The variable has to name the control port, which is known only after preload, and a running
    // engine does not see later changes to the environment. The restart starts one that inherits
    // it.
    runTask(service->reStart());
    ASSERT_TRUE(waitConnected(*service));
    int connections = 0;
    QObject::connect(service.get(), &ClashService::engineConnected, [&] { ++connections; });
    // Port 0 lets the system choose a free port; closing the probe frees it again for the engine's
    // proxy to listen on.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 mixedPort = probe.serverPort();
    probe.close();
    SetupParams setup;
    setup.config = Json::parse(R"({"proxies": [], "proxy-groups": [], "rule": ["MATCH,DIRECT"]})");
    setup.config["mixed-port"] = mixedPort;
    ASSERT_EQ(runTask(service->setupConfig(setup)), QString());
    ASSERT_TRUE(runTask(service->startListener()));

    QTcpSocket tunnel;
    const QByteArray head = connectThrough(tunnel, mixedPort, service->port());
    // Either outcome keeps the tunnel away from the service: a 200 means the engine connected and
    // the service has to refuse it, a 403 means the proxy declined to connect at all.
    if (head.startsWith("HTTP/1.1 200")) {
        // The engine made the connection for us: it comes from the engine's own
        // process, and only the one-connection rule keeps it out.
        EXPECT_TRUE(spinUntil([&] { return print.contains(QStringLiteral("already connected")); }))
            << print.all().toStdString();
        // This is a well-formed line that would be read as an engine message if the connection had
        // been accepted. The service closes the connection instead.
        tunnel.write(R"({"method":"getIsInit","data":true,"id":null})"
                     "\n");
        EXPECT_TRUE(spinUntil([&] { return tunnel.state() == QAbstractSocket::UnconnectedState; }));
    } else {
        // The engine itself never proxies to its control port.
        EXPECT_TRUE(head.startsWith("HTTP/1.1 403")) << head.toStdString();
    }
    EXPECT_EQ(connections, 0);
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(runTask(service->forceGc()));
}

// Answers the first request after a reply nested 100,000 levels deep.
const char* const deepReplyEngine = R"(#!/bin/bash
exec 3<>/dev/tcp/127.0.0.1/$1
IFS= read -r line <&3
id=${line#*\"id\":\"}; id=${id%%\"*}
{ printf '{"method":"getIsInit","id":"%s","data":' "$id"; head -c 100000 /dev/zero | tr '\0' '['; printf '\n'; } >&3
printf '{"method":"getIsInit","data":true,"id":"%s"}\n' "$id" >&3
exec sleep 30
)";

// The first line carries the id of the waiting call but opens 100,000 arrays, far beyond the limit
// of 512. It must neither complete the call nor cost the connection, because the true that isInit
// returns comes from the next line, with the same id.
TEST_F(EngineTest, AReplyNestedTooDeepIsLoggedAndTheConnectionKept) {
    auto service = startService(writeScript(QStringLiteral("engine"), deepReplyEngine));
    EXPECT_TRUE(runTask(service->isInit())) << print.all().toStdString();
    EXPECT_TRUE(print.contains(QStringLiteral("nested deeper than 512 levels")));
    EXPECT_TRUE(service->isConnected());
}

TEST_F(EngineTest, DestroyAnswersTrueAfterAFailedBind) {
    // Keeps listening until the test ends, so the port stays occupied and the service cannot bind
    // it.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    ClashService::Settings settings = settingsFor();
    settings.serverPort = taken.serverPort();
    auto service = startService(settings);
    EXPECT_TRUE(print.contains(QStringLiteral("could not be bound")));
    EXPECT_TRUE(runTask(service->destroy(), 2s));
    EXPECT_FALSE(runTask(service->isInit(), 2s));
}

TEST_F(EngineTest, ShutdownKillsTheEngineAndAlwaysAnswersTrue) {
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    // Read before the shutdown, since enginePid is empty afterwards and the test still has to
    // check that this process is gone.
    const qint64 pid = *service->enginePid();
    EXPECT_TRUE(runTask(service->shutdown()));
    EXPECT_FALSE(service->enginePid().has_value());
    EXPECT_TRUE(spinUntil([&] { return ::kill(pid_t(pid), 0) != 0; }));
    // Again, with no engine: still true.
    EXPECT_TRUE(runTask(service->shutdown()));
    EXPECT_TRUE(runTask(service->destroy()));
    EXPECT_EQ(service->port(), 0);
}

TEST_F(EngineTest, AForeignConnectionIsRefusedAndTheEngineStaysConnected) {
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    QTcpSocket intruder;
    intruder.connectToHost(QHostAddress::LocalHost, service->port());
    // Connecting succeeds even for a stranger, as TCP completes the handshake before the service
    // can look at the peer. The refusal shows only later, when the socket is closed.
    ASSERT_TRUE(intruder.waitForConnected(2000));
    intruder.write(R"({"method":"getIsInit","data":true,"id":null})"
                   "\n");
    EXPECT_TRUE(spinUntil([&] { return intruder.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(print.contains(QStringLiteral("refused a loopback connection")));
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(runTask(service->forceGc()));
}

TEST_F(EngineTest, EngineErrorOutputIsLogged) {
    EnvVar text("NUVORA_ENGINE_FAULT_STDERR", "engine says hello");
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    EXPECT_TRUE(spinUntil([&] { return print.contains(QStringLiteral("engine says hello")); }));
}

// Faults of the engine's answers: what each caller receives.
struct FaultCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* hook;
    // Methods the fault applies to, separated by commas; the delay hook also takes a time for
    // each, as in "getProxies=500".
    const char* value;
};

// GoogleTest finds this function by its name and argument type and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineFaultTest : public EngineTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(EngineFaultTest, MissingOrUnfitAnswersGiveTheDefaultOrADistinctFailure) {
    timeScale = 0.01; // 30 s limits become 0.3 s, 120 s become 1.2 s
    EnvVar hook(GetParam().hook, GetParam().value);
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    // All at once: each waits out its own limit.
    auto validate = service->validateConfig(QStringLiteral("mode: rule\n"));
    auto setup = service->setupConfig(SetupParams{});
    auto update = service->updateConfig(UpdateParams{});
    auto config = service->getConfig(QStringLiteral("/none.yaml"));
    auto traffic = service->getTraffic();
    auto proxies = service->getProxies();
    auto listener = service->stopListener();
    const ChangeProxyParams choice{QStringLiteral("0Proxy"), QStringLiteral("up")};
    auto change = service->changeProxy(choice);
    // Defaults that read as success become the distinct failure.
    EXPECT_EQ(runTask(std::move(validate)), engineNoAnswer);
    EXPECT_EQ(runTask(std::move(setup)), engineNoAnswer);
    EXPECT_EQ(runTask(std::move(update)), engineNoAnswer);
    // getConfig returns a Result, so its failure arrives as an error that carries the text, where
    // the calls above return the text itself.
    const Result<Json> configResult = runTask(std::move(config));
    EXPECT_TRUE(configResult.isError());
    EXPECT_EQ(configResult.message, engineNoAnswer);
    EXPECT_EQ(runTask(std::move(change)), engineNoAnswer) << "an empty text reads as a made choice";
    // Other defaults stay as they are.
    EXPECT_EQ(runTask(std::move(traffic)), QString());
    EXPECT_EQ(runTask(std::move(proxies)), Json::object());
    EXPECT_FALSE(runTask(std::move(listener)));
    // Past their limits (and 300 ms more), the calls are forgotten.
    EXPECT_TRUE(spinUntil([&] { return service->pendingCallCount() == 0; }, 8s));
}

// All three cases share one set of expectations, so each list must name every method the test
// calls; one left out would be answered as usual. In the late case the answers do come, but after
// the limits of 0.3 s and 1.2 s have passed: 500 ms outlasts the first, 1500 and 3500 ms outlast
// both.
INSTANTIATE_TEST_SUITE_P(
    Hooks, EngineFaultTest,
    testing::Values(
        FaultCase{"dropped", "NUVORA_ENGINE_FAULT_DROP",
                  "validateConfig,setupConfig,updateConfig,getConfig,getTraffic,getProxies,stopListener,"
                  "changeProxy"},
        FaultCase{"wrong_type", "NUVORA_ENGINE_FAULT_WRONG_TYPE",
                  "validateConfig,setupConfig,updateConfig,getConfig,getTraffic,getProxies,stopListener,"
                  "changeProxy"},
        FaultCase{"late", "NUVORA_ENGINE_FAULT_DELAY",
                  "validateConfig=1500,setupConfig=3500,updateConfig=3500,getConfig=3500,getTraffic=1500,"
                  "getProxies=500,stopListener=1500,changeProxy=1500"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, AWrongTypeIsLoggedWithTheRequestId) {
    timeScale = 0.02;
    // The request behind isInit is named getIsInit, so the hook and the log lines below use that
    // name.
    EnvVar hook("NUVORA_ENGINE_FAULT_WRONG_TYPE", "getIsInit");
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    EXPECT_FALSE(runTask(service->isInit()));
    EXPECT_TRUE(print.contains(QStringLiteral("getIsInit#"))) << print.all().toStdString();
    EXPECT_TRUE(print.contains(QStringLiteral(" error expected a bool")));
}

// A reply that arrives in pieces has to be kept until its line is complete. Parsing a piece too
// early would log a parse error, which the last check rules out. The calls cover three kinds of
// answer: a bool, a text and an object.
TEST_F(EngineTest, SplitRepliesAreHandledOnceWhole) {
    EnvVar hook("NUVORA_ENGINE_FAULT_SPLIT", "*");
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    EXPECT_TRUE(runTask(service->forceGc()));
    EXPECT_EQ(runTask(service->validateConfig(QStringLiteral("mode: rule\n"))), QString());
    EXPECT_TRUE(runTask(service->getProxies()).is_object());
    EXPECT_FALSE(print.contains(QStringLiteral("parse error")));
}

class CollectingListener final : public AppMessageListener {
public:
    // Stores a copy, so the entry stays valid after the callback has returned.
    void onLog(const Log& log) override { logs.push_back(log); }
    void onDelay(const Delay&) override {}
    void onRequest(const TrackerInfo&) override {}
    void onLoaded(const QString&) override {}
    std::vector<Log> logs;
};

// The engine sends a log message that carries the id of the waiting call. A freshly started engine
// answers isInit with false, so the true here can only come from the push. Both pushes must also
// reach the listener, so completing a call does not use the message up.
TEST_F(EngineTest, APushWithAPendingIdCompletesTheCallAndIsStillDispatched) {
    EnvVar hook("NUVORA_ENGINE_FAULT_PENDING_PUSH", "getIsInit,getMemory");
    CollectingListener listener;
    messages.addListener(&listener);
    // Short limits: the text call below waits out its own.
    timeScale = 0.02;
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    EXPECT_TRUE(runTask(service->isInit())) << "a push answers a bool call with true";
    EXPECT_EQ(runTask(service->getMemory()), QString()) << "a text call cannot take the push";
    EXPECT_TRUE(spinUntil([&] { return listener.logs.size() == 2; }));
    // The dispatcher belongs to the fixture and outlives this local listener, so the listener has
    // to be taken off before it goes out of scope.
    messages.removeListener(&listener);
    // Stops the test here if the count is wrong, since the next lines index both entries.
    ASSERT_EQ(listener.logs.size(), 2u);
    EXPECT_EQ(listener.logs[0].payload, QStringLiteral("push for pending getIsInit"));
    EXPECT_EQ(listener.logs[1].payload, QStringLiteral("push for pending getMemory"));
}

// A scripted engine for what the real one never sends: it answers the first
// request with bad lines, then the reply twice, in one write with "\r\n" ends.
const char* const scriptedEngine = R"(#!/bin/bash
exec 3<>/dev/tcp/127.0.0.1/$1
IFS= read -r line <&3
id=${line#*\"id\":\"}
id=${id%%\"*}
printf 'not json\n\n\xff\xfe\n{"method":"noSuchMethod","data":1,"id":"%s"}\n' "$id" >&3
printf '{"method":"getIsInit","data":true,"id":"%s"}\r\n{"method":"getIsInit","data":false,"id":"%s"}\r\n' "$id" "$id" >&3
exec sleep 30
)";

// Before the real reply the script sends text that is not JSON, an empty line, two bytes that are
// not UTF-8, and an unknown method that carries the waiting call's id. None of them may complete
// the call. Then true and false arrive for the same id, and the first one wins. Both replies come
// in a single write with "\r\n" ends, so one read may hold two lines.
TEST_F(EngineTest, BadLinesAreLoggedAndSkippedAndADuplicateReplyChangesNothing) {
    auto service = startService(writeScript(QStringLiteral("engine"), scriptedEngine));
    EXPECT_TRUE(runTask(service->isInit())) << print.all().toStdString();
    // The call completes with the first reply, when the duplicate may not have been handled yet,
    // so its log line has to be waited for.
    EXPECT_TRUE(spinUntil([&] {
        return print.contains(QStringLiteral(" error the call was already answered"));
    })) << print.all().toStdString();
    EXPECT_TRUE(print.contains(QStringLiteral("not valid UTF-8")));
    EXPECT_TRUE(print.contains(QStringLiteral("noSuchMethod")));
    EXPECT_TRUE(print.contains(QStringLiteral("parse error")));
}

} // namespace
} // namespace nuvora::test
