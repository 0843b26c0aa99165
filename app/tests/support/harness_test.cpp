/*
 * Tests the test support itself: runTask must carry a coroutine to its value, its exception or the
 * watchdog's limit, and each test must get a home folder of its own.
 */
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QStandardPaths>

using namespace nuvora::test;

namespace {

QCoro::Task<int> answerAfter(std::chrono::milliseconds delay, int value) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
    co_return value;
}

QCoro::Task<int> failAfter(std::chrono::milliseconds delay) {
    // Suspending first makes the exception arrive from the event loop and not from the initial
    // call.
    co_await answerAfter(delay, 0);
    throw std::logic_error("boom");
}

} // namespace

TEST(HarnessTest, RunTaskDrivesTheEventLoop) {
    EXPECT_EQ(runTask(answerAfter(20ms, 42)), 42);
    EXPECT_THROW(runTask(failAfter(10ms)), std::logic_error);
}

TEST(HarnessTest, AHungTaskFailsAtTheWatchdog) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(runTask(answerAfter(1s, 1), 100ms), std::runtime_error);
    // The task needs 1 s and the watchdog allows 100 ms, so ending before 900 ms shows that the
    // wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    spin(1s); // the abandoned task ends and frees what it holds
}

TEST(HarnessTest, EveryTestHasItsOwnHome) {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    ASSERT_TRUE(data.startsWith(TempEnv::current()->root())) << data.toStdString();
    EXPECT_TRUE(data.endsWith("/Nuvora"));
    EXPECT_EQ(QDir::homePath(), TempEnv::current()->home());
}

TEST(HarnessTest, TheHomeStartsEmpty) {
    EXPECT_TRUE(QDir(TempEnv::current()->home()).isEmpty());
    QFile marker(TempEnv::current()->home() + "/marker");
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
}
