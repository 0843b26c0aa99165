/*
 * Drives a router through a fixture whose first page is "/home" and checks which page is on top,
 * how deep the stack is and what each awaited push answers. A test pushes a page, lets the router
 * settle, leaves the page in some way and then reads the answer, the depth or the clicks counted
 * per page name. The table tests call SetUp and TearDown around each case, so a case may delete
 * the router or a page without touching the next one. Answers arrive through coroutines, so the
 * event loop has to run before a result is checked.
 */
#include "canvas_fixture.h"

#include "models/app_state.h"
#include "state/global_state.h"
#include "widgets/base_navigator.h"
#include "widgets/router_navigator.h"

#include <QLabel>
#include <QPointer>

#include <functional>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

class RouterTest : public CanvasFixture {};

// A screen that opens a page and uses the answer only while it still exists.
class Opener final : public QWidget {
public:
    QCoro::Task<> open(Router* router) {
        // The guard lives in the coroutine frame, so it can still be read after the await when the
        // widget is gone. QPointer turns null as the widget is destroyed, whereas `this` would
        // dangle.
        QPointer<Opener> self(this);
        QVariant answer = co_await router->push("/detail");
        if (!self)
            co_return; // closed meanwhile: touch nothing
        answers << answer;
    }
    QVariantList answers;
};

// Only an explicit pop with a value carries that value back; each other way of leaving must still
// complete the push, with an invalid QVariant, so that no awaiting caller hangs.
TEST_F(RouterTest, PushAnswersHowThePageWasLeft) {
    struct Case {
        const char* name;
        std::function<void(CanvasFixture&)> leave;
        QVariant expected;
    };
    const std::vector<Case> cases{
        {"popped with a value", [](CanvasFixture& f) { f.router->pop(42); }, 42},
        {"back key", [](CanvasFixture& f) { f.pressEscape(); }, QVariant()},
        {"mouse back button",
         [](CanvasFixture& f) {
             QTest::mousePress(f.at({100, 100}), Qt::BackButton, {}, {5, 5});
         },
         QVariant()},
        {"alt+left", [](CanvasFixture& f) { QTest::keyClick(f.keyTarget(), Qt::Key_Left, Qt::AltModifier); },
         QVariant()},
        {"back attempt", [](CanvasFixture& f) { detached(f.router->maybePop()); }, QVariant()},
        {"page deleted", [](CanvasFixture& f) { delete f.router->currentPage(); }, QVariant()},
        {"replaced", [](CanvasFixture& f) { detached(f.router->replace("/other")); }, QVariant()},
        {"popped beneath",
         [](CanvasFixture& f) {
             // The stack becomes /home, /page, /upper, so the awaited page is not on top when
             // popUntil drops both pages above /home.
             detached(f.router->push("/upper"));
             f.router->popUntil("/home");
         },
         QVariant()},
        {"router destroyed", [](CanvasFixture& f) { delete f.router; }, QVariant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The task is kept instead of detached because its answer is read after leaving. The name
        // check right after it needs push to change the stack before it first suspends.
        QCoro::Task<QVariant> answer = router->push("/page", 7);
        ASSERT_EQ(router->currentName(), "/page");
        settle(350ms);
        c.leave(*this);
        EXPECT_EQ(runTask(std::move(answer), 5s), c.expected);
        TearDown();
    }
}

// Counting /home, three pushes give a depth of 4. Popping until /a drops /c and /b but keeps /a
// itself, so its argument 1 is current again.
TEST_F(RouterTest, StackNamesArgumentsAndPopUntil) {
    detached(router->push("/a", 1));
    detached(router->push("/b", 2));
    detached(router->push("/c", 3));
    EXPECT_EQ(router->depth(), 4);
    EXPECT_EQ(router->currentArgument(), 3);
    EXPECT_EQ(Router::settingsOf(router->currentPage()).name, "/c");

    router->popUntil("/a");
    EXPECT_EQ(router->currentName(), "/a");
    EXPECT_EQ(router->currentArgument(), 1);
    EXPECT_TRUE(router->canPop());

    RouterNavigator navigator(router); // the controller's view of the same stack
    navigator.push("/d");
    EXPECT_EQ(router->currentName(), "/d");
    router->popUntil("/nowhere"); // stops at the first page
    EXPECT_FALSE(navigator.canPop());
    EXPECT_EQ(router->currentName(), "/home");
    EXPECT_FALSE(router->canPop());
    router->pop(5); // nothing to pop on the first page
    pressEscape();
    // A back attempt may finish later, so the loop runs before the depth is checked; a wrongly
    // popped first page would otherwise go unnoticed.
    settle();
    EXPECT_EQ(router->depth(), 1);
    EXPECT_EQ(router->currentName(), "/home");
    EXPECT_TRUE(router->currentPage()->isVisible());
}

TEST_F(RouterTest, FullPageHidesThePageBeneathOnceIn) {
    QWidget* home = router->currentPage();
    detached(router->push("/a"));
    EXPECT_TRUE(home->isVisible()); // still drawn while the new page slides in
    ASSERT_TRUE(spinUntil([&] { return !router->isAnimating(); }));
    EXPECT_FALSE(home->isVisible());
    EXPECT_EQ(at({180, 380}), router->currentPage());
    router->pop();
    EXPECT_TRUE(home->isVisible());
    click({180, 380}); // the leaving page no longer takes clicks
    EXPECT_EQ(clicks["/home"], 1);
    EXPECT_EQ(clicks["/a"], 0);
}

// A pop check answers through `answer`; the back attempt waits for it.
struct PopCheckCase {
    const char* name;
    bool answer;
    bool closeMeanwhile;
    // Counts /home too: 1 means the form is gone, 2 means it is still open.
    int depthAfter;
};

TEST_F(RouterTest, BackAsksThePopCheck) {
    const std::vector<PopCheckCase> cases{
        {"check says yes", true, false, 1},
        {"check says no", false, false, 2},
        // Closed by other means while asking: the page beneath is not popped too.
        {"yes after the page closed", true, true, 1},
    };
    for (const PopCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        detached(router->push("/form"));
        settle(350ms);
        // The check captures a copy while the test completes the original, so copies of a
        // Completer must share one state.
        Completer<bool> decision;
        int asked = 0;
        // The check hangs on a label inside the page, not on the page, so the router has to honour
        // checks set by descendants.
        auto* inner = new QLabel("field", router->currentPage());
        Router::setPopCheck(inner, [&asked, decision]() -> QCoro::Task<bool> {
            ++asked;
            return decision.future();
        });
        pressEscape();
        pressEscape(); // a second attempt while the first is asking starts no second question
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(router->depth(), 2); // never popped directly
        // Popping directly bypasses the check and takes the depth from 2 to 1. The late yes must
        // then leave it at 1.
        if (c.closeMeanwhile)
            router->pop("closed");
        decision.complete(c.answer);
        settle(100ms);
        EXPECT_EQ(router->depth(), c.depthAfter);
        EXPECT_EQ(router->currentName(), c.depthAfter == 1 ? "/home" : "/form");
        TearDown();
    }
}

// Covers both ends of an awaiting screen. Deleting the opener takes the depth from 3 (/home,
// /opener, /detail) to 2, and the second opener outlives its page and must receive the answer.
TEST_F(RouterTest, AwaitingScreenClosedWithItsPage) {
    auto* opener = new Opener;
    detached(router->pushPage(opener, {"/opener", {}}));
    detached(opener->open(router));
    ASSERT_EQ(router->currentName(), "/detail");
    delete opener; // the waiting screen goes first; the page it opened stays
    EXPECT_EQ(router->depth(), 2);
    router->pop("late"); // its answer reaches a closed screen, which touches nothing
    settle(100ms);
    EXPECT_EQ(router->depth(), 1);

    auto* kept = new Opener;
    detached(router->pushPage(kept, {"/opener", {}}));
    detached(kept->open(router));
    router->pop("chosen");
    ASSERT_TRUE(spinUntil([&] { return !kept->answers.isEmpty(); }));
    EXPECT_EQ(kept->answers, QVariantList{"chosen"});
}

TEST_F(RouterTest, BaseNavigatorChoosesTheRouteByViewWidth) {
    struct Case {
        double width;
        bool beneathShown;
    };
    for (const Case c : {Case{375, false}, Case{900, true}}) {
        SCOPED_TRACE(c.width);
        SetUp();
        // The state is copied so that only the view size changes. It is global and outlives each
        // case, which is why a default state is written back after the loop.
        AppState state = globalState().appState();
        state.viewSize = QSizeF(c.width, 766);
        StateMirrorAccess::writeAppState(globalState(), state);
        auto* sheet = new QLabel("extended");
        sheet->setFixedSize(200, 200);
        QCoro::Task<QVariant> answer = BaseNavigator::push(router->currentPage(), sheet);
        ASSERT_TRUE(spinUntil([&] { return !router->isAnimating(); }));
        // Looked up by object name because the current page is now the pushed sheet. At width 375
        // the sheet covers /home and hides it; at 900 /home stays visible beneath.
        QWidget* home = router->findChild<QWidget*>("/home");
        ASSERT_TRUE(home);
        EXPECT_EQ(home->isVisible(), c.beneathShown);
        if (c.beneathShown) {
            click({10, 10}); // beside the fading layer: it stays, the page beneath gets nothing
            settle(300ms);
            EXPECT_EQ(router->depth(), 2);
            EXPECT_EQ(clicks["/home"], 0);
        }
        pressEscape();
        EXPECT_EQ(runTask(std::move(answer), 5s), QVariant());
        EXPECT_EQ(router->depth(), 1);
        TearDown();
    }
    StateMirrorAccess::writeAppState(globalState(), AppState{});
}

} // namespace
