/*
 * Checks that a block set by a drawn widget stops the back action, and that a scope asks before
 * its page is popped. Pages go onto the fixture's router, back attempts come from Escape or the
 * controller, and results are read from backBlocked(), the router's depth and the value the page's
 * task returns. Painting and pending answers need the event loop, so the tests spin it between an
 * action and its check.
 */
#include "ui_fixture.h"

#include "widgets/common_pop_scope.h"
#include "widgets/system_back_block.h"

#include <QLabel>
#include <QPointer>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

class BackBlockTest : public UiFixture {};

TEST_F(BackBlockTest, SetAfterFirstPaintClearedWhenAnyGoes) {
    auto* first = new SystemBackBlock(new QLabel(QStringLiteral("one")));
    EXPECT_FALSE(backBlocked()); // not before it is drawn
    detached(router->pushPage(first, {QStringLiteral("/blocked"), {}}));
    ASSERT_TRUE(spinUntil([this] { return backBlocked(); }));
    // The window's close button does nothing meanwhile.
    runTask(controller->handleBackOrExit(), 5s);
    EXPECT_TRUE(canvas->isVisible());

    auto* second = new SystemBackBlock(new QLabel(QStringLiteral("two")), first);
    second->show();
    spin(50ms);
    EXPECT_TRUE(backBlocked());
    // One flag, not a count: removing either clears it.
    delete second;
    EXPECT_FALSE(backBlocked());
    EXPECT_TRUE(first->isVisible());
}

TEST_F(BackBlockTest, GoneBeforeItsFirstPaintLeavesNoBlock) {
    auto* block = new SystemBackBlock(new QLabel(QStringLiteral("brief")), router->currentPage());
    block->show();
    // Deleted before the event loop runs again, so the spin below would reveal a block set late by
    // work still queued.
    delete block;
    spin(50ms);
    EXPECT_FALSE(backBlocked());
}

struct PopScopeCase {
    const char* name;
    bool answer;
    bool closeMeanwhile; // the page is popped by other means while the check runs
    // Pages above the home page: 2 means /under and /scoped, so the router's own depth is one
    // more, 3.
    int depthAfter;
};

TEST_F(BackBlockTest, PopScopeAsksAndPopsOnlyOnYesWhileShown) {
    const std::vector<PopScopeCase> cases{
        {"no keeps the page", false, false, 2},
        {"yes pops it", true, false, 1},
        {"yes after the page closed pops nothing", true, true, 1},
    };
    for (const PopScopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        detached(router->push(QStringLiteral("/under")));
        waitForRouter();
        Completer<bool> decision;
        int asked = 0;
        auto* scope = new CommonPopScope(new QLabel(QStringLiteral("form")), [&asked, decision] {
            ++asked;
            return decision.future();
        });
        QCoro::Task<QVariant> answer = router->pushPage(scope, {QStringLiteral("/scoped"), {}});
        waitForRouter();
        pressEscape();
        spin(50ms);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(router->depth(), 3); // never popped directly
        if (c.closeMeanwhile)
            router->pop(QStringLiteral("closed"));
        // When the page is already closed, a late yes must leave /under in place: the depth stays
        // 2.
        decision.complete(c.answer);
        spin(100ms);
        EXPECT_EQ(router->depth(), c.depthAfter + 1);
        EXPECT_EQ(router->currentName(), c.depthAfter == 1 ? "/under" : "/scoped");
        // A refused pop leaves the page up; closing it here completes the answer, which would
        // otherwise run into the 5 s watchdog.
        if (router->currentName() == "/scoped")
            router->pop(QStringLiteral("kept"));
        const QVariant expected = c.closeMeanwhile ? QVariant("closed")
                                  : c.answer       ? QVariant()
                                                   : QVariant("kept");
        EXPECT_EQ(runTask(std::move(answer), 5s), expected);
        TearDown();
    }
}

} // namespace
