#include "state_fixture.h"

#include "async/future.h"

#include <QCoro/QCoroTimer>

#include <QElapsedTimer>

#include <stdexcept>
#include <vector>

namespace nuvora::test {
namespace {

// What the loop's tasks saw: when each pass began and ended, and its tag.
struct Passes {
    struct Pass {
        QString tag;
        qint64 began = 0;
        qint64 ended = -1;
    };
    QElapsedTimer clock;
    std::vector<Pass> passes;
    int running = 0;
    int mostAtOnce = 0;
    // While set, the first pass waits here.
    std::optional<Completer<bool>> gate;

    Passes() { clock.start(); }
    int ended() const {
        int count = 0;
        for (const Pass& pass : passes)
            count += pass.ended >= 0 ? 1 : 0;
        return count;
    }
};

// One task of a pass: marks its begin and end around an engine call (and the
// gate on the first pass). A free function: capturing lambdas must not be coroutines.
QCoro::Task<> recordedPass(Passes* out, ClashCore* core, QString tag) {
    out->passes.push_back({tag, out->clock.elapsed()});
    const std::size_t index = out->passes.size() - 1;
    ++out->running;
    out->mostAtOnce = std::max(out->mostAtOnce, out->running);
    if (index == 0 && out->gate) {
        const Completer<bool> gate = *out->gate;
        co_await gate.future();
    }
    const Traffic traffic = co_await core->getTraffic();
    Q_UNUSED(traffic);
    --out->running;
    out->passes[index].ended = out->clock.elapsed();
}

QCoro::Task<> failingTask() {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    throw std::runtime_error("the engine went away");
}

QCoro::Task<> countingTask(int* count) {
    ++*count;
    co_return;
}

class FakeController final : public AppControllerInterface {
public:
    int runTimeUpdates = 0;
    QList<Log> logs;
    void updateRunTime() override { ++runTimeUpdates; }
    void addLog(const Log& log) override { logs << log; }
};

class UpdateLoopTest : public StateTest {
protected:
    std::vector<GlobalState::UpdateTask> tasks(QString tag) {
        return {[this, tag] { return recordedPass(&passes, core.get(), tag); }};
    }

    Passes passes;
};

TEST_F(UpdateLoopTest, TheNextPassStartsOneSecondAfterTheSlowedPassEnded) {
    // The engine answers the traffic query 400 ms late: a fixed one-second
    // rate would start passes 1 s apart, the loop 1.4 s apart.
    EnvVar delay("NUVORA_ENGINE_FAULT_DELAY", "getTraffic=400");
    startEngine();
    FakeController controller;
    state->setAppController(&controller);
    EXPECT_FALSE(state->isStart());

    runTask(state->handleStart(tasks(QStringLiteral("a"))));
    EXPECT_TRUE(spinUntil([&] { return state->isStart(); }, 1s));
    const std::optional<QDateTime> firstStart = state->startedAt();
    // A start while the next pass is pending keeps the start time and the one loop.
    ASSERT_TRUE(spinUntil([&] { return state->isUpdatePending(); }, 2s));
    runTask(state->handleStart(tasks(QStringLiteral("a"))));
    EXPECT_EQ(state->startedAt(), firstStart);
    ASSERT_TRUE(spinUntil([&] { return passes.ended() >= 3; }, 8s));
    runTask(state->handleStop());

    for (std::size_t i = 0; i + 1 < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& pass = passes.passes[i];
        EXPECT_GE(pass.ended - pass.began, 390) << "the delay hook did not slow the pass";
        const qint64 gap = passes.passes[i + 1].began - pass.ended;
        EXPECT_GE(gap, 990);
        EXPECT_LT(gap, 1600);
    }
    EXPECT_EQ(passes.mostAtOnce, 1);
    EXPECT_FALSE(state->isStart());
    EXPECT_EQ(state->startedAt(), std::nullopt);
    EXPECT_EQ(controller.runTimeUpdates, 1);

    // Stopped: no pass follows.
    const std::size_t seen = passes.passes.size();
    spin(1600ms);
    EXPECT_EQ(passes.passes.size(), seen);
    EXPECT_FALSE(state->isUpdatePending());
    state->setAppController(nullptr);
}

TEST_F(UpdateLoopTest, AFailingTaskIsLoggedAndTheOthersAndTheNextPassStillRun) {
    startEngine();
    int counted = 0;
    runTask(state->handleStart(
        std::vector<GlobalState::UpdateTask>{failingTask, [&counted] { return countingTask(&counted); }}));
    ASSERT_TRUE(spinUntil([&] { return counted >= 2; }, 4s));
    runTask(state->handleStop());
    EXPECT_EQ(capture.lines.count(QStringLiteral("[APP] update task failed: the engine went away")), 2)
        << capture.lines.join(u'\n').toStdString();
}

// What happens while the first pass runs, and whether the loop goes on after it.
struct DuringPassCase {
    const char* name;
    std::vector<const char*> actions; // "stop", "start"
    bool loopGoesOn;
};

void PrintTo(const DuringPassCase& row, std::ostream* out) {
    *out << row.name;
}

class DuringPassTest : public UpdateLoopTest, public testing::WithParamInterface<DuringPassCase> {};

TEST_P(DuringPassTest, LeavesExactlyOneLoopWhileStartedAndNoneWhileStopped) {
    startEngine();
    passes.gate.emplace();
    detached(state->handleStart(tasks(QStringLiteral("a"))));
    ASSERT_TRUE(spinUntil([&] { return state->isUpdateRunning(); }, 2s));
    const std::optional<QDateTime> firstStart = state->startedAt();

    for (const char* action : GetParam().actions) {
        if (QByteArray(action) == "stop")
            runTask(state->handleStop());
        else
            runTask(state->handleStart(tasks(QStringLiteral("b"))));
    }
    if (GetParam().actions.size() == 1 && QByteArray(GetParam().actions[0]) == "start") {
        EXPECT_EQ(state->startedAt(), firstStart) << "a second start keeps the first start time";
    }
    // A start during a pass never runs a second pass at once.
    spin(200ms);
    EXPECT_EQ(passes.passes.size(), 1u);

    passes.gate->complete(true);
    ASSERT_TRUE(spinUntil([&] { return passes.ended() >= 1; }, 2s));
    spin(3500ms);
    runTask(state->handleStop());

    EXPECT_EQ(passes.mostAtOnce, 1);
    if (!GetParam().loopGoesOn) {
        EXPECT_EQ(passes.passes.size(), 1u);
        return;
    }
    // One loop: every pass one second after the one before it ended.
    ASSERT_GE(passes.passes.size(), 3u);
    ASSERT_LE(passes.passes.size(), 5u);
    for (std::size_t i = 1; i < passes.passes.size(); ++i) {
        SCOPED_TRACE(i);
        const qint64 gap = passes.passes[i].began - passes.passes[i - 1].ended;
        EXPECT_GE(gap, 990);
        EXPECT_LT(gap, 1600);
        EXPECT_EQ(passes.passes[i].tag, QStringLiteral("b"));
    }
}

INSTANTIATE_TEST_SUITE_P(Loop, DuringPassTest,
                         testing::Values(DuringPassCase{"stop", {"stop"}, false},
                                         DuringPassCase{"stopThenStart", {"stop", "start"}, true},
                                         DuringPassCase{"start", {"start"}, true},
                                         DuringPassCase{"startThenStop", {"start", "stop"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace nuvora::test
