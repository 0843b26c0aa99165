/*
 * Checks the two timers that work per FunctionTag against real time. A Debouncer starts its wait
 * again on a further call and runs the last action; a Throttler keeps the first action and drops
 * later ones until its window closes. The tests make calls, let time pass with spin or spinUntil,
 * and then compare counters that the actions wrote by reference. The 2 s limits are generous upper
 * bounds; the lower bounds come from the window.
 */
#include "common/debouncer.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using namespace nuvora;
using namespace std::chrono_literals;
using nuvora::test::spin;
using nuvora::test::spinUntil;

namespace {

// Both constants must stay equal: the first is handed to the timers, the second is compared with
// QElapsedTimer::elapsed(), which counts milliseconds as a qint64.
constexpr auto window = 150ms;
constexpr qint64 windowMs = 150;

} // namespace

TEST(DebouncerTest, RunsTheLastCallOnceAfterTheQuietPeriod) {
    Debouncer debouncer;
    int runs = 0, argument = 0;
    qint64 ranAfterLastCall = -1;
    QElapsedTimer sinceLastCall;
    for (int i = 1; i <= 3; ++i) {
        debouncer.call(
            FunctionTag::updateGroups,
            [&, i] {
                ++runs;
                argument = i;
                ranAfterLastCall = sinceLastCall.elapsed();
            },
            window);
        sinceLastCall.start();
        // No wait after the third call, so the check for zero runs comes about 60 ms after the
        // first one, well inside its window.
        if (i < 3)
            spin(30ms);
    }
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(spinUntil([&] { return runs > 0; }, 2s));
    // Two more windows give a run left over from calls 1 or 2 time to show up in the count.
    spin(2 * window);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(argument, 3);
    EXPECT_GE(ranAfterLastCall, windowMs);
    EXPECT_FALSE(debouncer.isPending(FunctionTag::updateGroups));
}

TEST(DebouncerTest, TagsAreIndependentAndCancelDropsOnlyItsOwn) {
    Debouncer debouncer;
    int saved = 0, applied = 0;
    debouncer.call(
        FunctionTag::savePreferences, [&] { ++saved; }, window);
    debouncer.call(
        FunctionTag::applyProfile, [&] { ++applied; }, window);
    debouncer.cancel(FunctionTag::applyProfile);
    spin(2 * window);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(applied, 0);

    // A cancelled tag works normally afterwards.
    debouncer.call(
        FunctionTag::applyProfile, [&] { ++applied; }, window);
    ASSERT_TRUE(spinUntil([&] { return applied == 1; }, 2s));
}

TEST(DebouncerTest, ActionMayArmItsOwnTagAgain) {
    Debouncer debouncer;
    int runs = 0;
    // Needs a named std::function, since the lambda passes itself on by that name. The first run
    // makes runs 1 and arms the tag again, the second makes it 2 and stops.
    std::function<void()> action = [&] {
        if (++runs < 2)
            debouncer.call(FunctionTag::checkIp, action, 20ms);
    };
    debouncer.call(FunctionTag::checkIp, action, 20ms);
    ASSERT_TRUE(spinUntil([&] { return runs == 2; }, 2s));
    EXPECT_FALSE(debouncer.isPending(FunctionTag::checkIp));
}

TEST(ThrottlerTest, CallRunsTheFirstActionAtTheEndOfTheWindowAndDropsTheRest) {
    Throttler throttler;
    int ran = 0, runs = 0;
    qint64 ranAfterFirstCall = -1;
    QElapsedTimer sinceFirstCall;
    sinceFirstCall.start();
    const auto action = [&](int which) {
        return [&, which] {
            ran = which;
            ++runs;
            ranAfterFirstCall = sinceFirstCall.elapsed();
        };
    };
    // False means the action was scheduled, true that it was dropped because the window is still
    // open.
    EXPECT_FALSE(throttler.call(FunctionTag::renderPause, action(1), window));
    spin(30ms);
    EXPECT_TRUE(throttler.call(FunctionTag::renderPause, action(2), window));
    EXPECT_TRUE(throttler.call(FunctionTag::renderPause, action(3), window));
    ASSERT_TRUE(spinUntil([&] { return runs > 0; }, 2s));
    spin(window);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran, 1);
    EXPECT_GE(ranAfterFirstCall, windowMs);

    // The window is closed: the next call is scheduled again.
    EXPECT_FALSE(throttler.call(FunctionTag::renderPause, action(4), window));
    throttler.cancel(FunctionTag::renderPause);
    spin(2 * window);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(throttler.isPending(FunctionTag::renderPause));
}

TEST(ThrottlerTest, CallImmediateAnswersTheFirstTapAndIgnoresTheWindow) {
    Throttler throttler;
    int runs = 0;
    throttler.callImmediate(
        FunctionTag::updateStatus, [&] { ++runs; }, window);
    EXPECT_EQ(runs, 1); // at once, not on a timer
    spin(30ms);
    throttler.callImmediate(
        FunctionTag::updateStatus, [&] { ++runs; }, window);
    EXPECT_EQ(runs, 1);
    // The tag stays pending after its action has run, until the window closes.
    ASSERT_TRUE(spinUntil([&] { return !throttler.isPending(FunctionTag::updateStatus); }, 2s));
    throttler.callImmediate(
        FunctionTag::updateStatus, [&] { ++runs; }, window);
    EXPECT_EQ(runs, 2);
    throttler.cancel(FunctionTag::updateStatus);
}

TEST(ThrottlerTest, ProcessWideInstancesAreSingletons) {
    EXPECT_EQ(&debouncer(), &debouncer());
    EXPECT_EQ(&throttler(), &throttler());
}
