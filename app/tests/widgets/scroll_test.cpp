#include "ui_fixture.h"

#include "widgets/clamping_scroll.h"
#include "widgets/common_scroll_bar.h"
#include "widgets/scroll_to_top_box.h"

#include <QListWidget>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

QListWidget* longList(int rows = 300) {
    auto* list = new QListWidget;
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    for (int i = 0; i < rows; ++i)
        list->addItem(QStringLiteral("row %1").arg(i));
    return list;
}

void wheel(QWidget* target, int dy) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// A mouse event with exactly these buttons held (QTest's own record of held
// buttons carries over from other tests, and a scroll bar ignores a press
// while another button is down).
void mouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Where the bar's style draws its handle.
QRect sliderHandle(const QScrollBar* bar) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
}

class ScrollTest : public UiFixture {
public:
    // A page holding the list in a box; the box's steps and the user's scrolls are counted.
    void SetUp() override {
        UiFixture::SetUp();
        userScrolls = 0;
        steps = 0;
        values.clear();
        list = longList();
        box = new ScrollToTopBox(list, [this] { ++userScrolls; });
        QObject::connect(box, &ScrollToTopBox::stepDone, [this] { ++steps; });
        QObject::connect(list->verticalScrollBar(), &QScrollBar::valueChanged,
                         [this](int v) { values << v; });
        detached(router->pushPage(box, {QStringLiteral("/list"), {}}));
        waitForRouter();
        ASSERT_GT(bar()->maximum(), 1000);
    }
    QScrollBar* bar() const { return list->verticalScrollBar(); }
    // Runs a step the box started and answers whether it ended in time.
    bool stepEnds(int before) const {
        return spinUntil([this, before] { return steps > before; }, 3s);
    }

    QListWidget* list = nullptr;
    ScrollToTopBox* box = nullptr;
    int userScrolls = 0;
    int steps = 0;
    QList<int> values;
};

TEST_F(ScrollTest, SwitchingOnJumpsToTopWithoutReportingTheUser) {
    bar()->setValue(900);
    EXPECT_EQ(userScrolls, 0); // a programmatic change is not the user's
    values.clear();
    box->update(QList<int>{1, 2}, true);
    EXPECT_TRUE(box->isBusy());
    wheel(list->viewport(), -120); // the user during the jump: not reported
    EXPECT_EQ(userScrolls, 0);
    ASSERT_TRUE(stepEnds(0));
    EXPECT_FALSE(box->isBusy());

    // The same again, undisturbed: animated to 0, in steps.
    box->update(QList<int>{1, 2}, false);
    bar()->setValue(900);
    values.clear();
    box->update(QList<int>{1, 2}, true);
    ASSERT_TRUE(stepEnds(1));
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_GT(values.size(), 2);
    EXPECT_EQ(values.last(), 0);
    EXPECT_EQ(userScrolls, 0);
}

TEST_F(ScrollTest, NewDataWhileOnScrollsOnlyWhenItDiffers) {
    box->update(QList<int>{1, 2}, true);
    ASSERT_TRUE(stepEnds(0));

    bar()->setValue(500);
    box->update(QList<int>{1, 2}, true); // equal element by element
    spin(400ms);
    EXPECT_EQ(bar()->value(), 500);
    EXPECT_EQ(steps, 1);

    box->setData(QList<int>{0, 1, 2});
    ASSERT_TRUE(stepEnds(1));
    EXPECT_EQ(bar()->value(), 0);

    // Already at the top: done without any movement.
    values.clear();
    box->setData(QList<int>{-1, 0, 1, 2});
    ASSERT_TRUE(stepEnds(2));
    EXPECT_TRUE(values.isEmpty());
    EXPECT_FALSE(box->findChild<QPropertyAnimation*>());

    // Auto-scroll off: new data moves nothing.
    box->setAutoScroll(false);
    bar()->setValue(500);
    box->setData(QList<int>{7});
    spin(400ms);
    EXPECT_EQ(bar()->value(), 500);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(userScrolls, 0);
}

TEST_F(ScrollTest, EveryKindOfUserScrollIsReported) {
    struct Case {
        const char* name;
        std::function<void(ScrollTest&)> act;
        bool user;
    };
    const std::vector<Case> cases{
        {"wheel", [](ScrollTest& t) { wheel(t.list->viewport(), -120); }, true},
        {"end key", [](ScrollTest& t) { QTest::keyClick(t.list, Qt::Key_End); }, true},
        {"scroll bar step", [](ScrollTest& t) { t.bar()->triggerAction(QAbstractSlider::SliderPageStepAdd); },
         true},
        {"scroll bar drag",
         [](ScrollTest& t) {
             QScrollBar* bar = t.bar();
             const QPoint handle = sliderHandle(bar).center();
             mouse(bar, QEvent::MouseButtonPress, handle, Qt::LeftButton, Qt::LeftButton);
             mouse(bar, QEvent::MouseMove, handle + QPoint(0, 60), Qt::NoButton, Qt::LeftButton);
             mouse(bar, QEvent::MouseButtonRelease, handle + QPoint(0, 60), Qt::LeftButton, Qt::NoButton);
         },
         true},
        {"set by the program", [](ScrollTest& t) { t.bar()->setValue(t.bar()->value() + 200); }, false},
        {"scrolled to an item", [](ScrollTest& t) { t.list->scrollToBottom(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        list->setCurrentRow(0);
        const int before = bar()->value();
        c.act(*this);
        QCoreApplication::processEvents();
        EXPECT_NE(bar()->value(), before);
        EXPECT_EQ(userScrolls > 0, c.user);
        TearDown();
    }
}

TEST_F(ScrollTest, ScrollBarShowsWhileScrollingAndDrags) {
    auto* overlay = new CommonScrollBar(list);
    EXPECT_EQ(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_FALSE(overlay->isVisible()); // not always shown

    bar()->setValue(300);
    ASSERT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->width(), 8);
    EXPECT_EQ(overlay->geometry().right(), list->viewport()->geometry().right());
    EXPECT_EQ(overlay->height(), list->viewport()->height());
    const QRect thumb = overlay->thumbRect();
    EXPECT_FALSE(thumb.isEmpty());
    EXPECT_GE(thumb.height(), CommonScrollBar::minThumbLength);

    // The thumb follows a drag, and the list takes it as the user's scrolling.
    const QPoint grip = thumb.center();
    QTest::mousePress(overlay, Qt::LeftButton, {}, grip);
    QTest::mouseMove(overlay, grip + QPoint(0, 100));
    EXPECT_GT(bar()->value(), 300);
    EXPECT_GT(userScrolls, 0);
    spin(CommonScrollBar::fadeDelay + 200ms);
    EXPECT_TRUE(overlay->isVisible()); // held while dragged
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, grip + QPoint(0, 100));
    ASSERT_TRUE(spinUntil([overlay] { return !overlay->isVisible(); }, 3s));
}

// The motion a clamping list starts by itself.
TEST(ClampingScrollTest, SettlesAtEdgesAndNeverFlingsPastThem) {
    const NextClampingScrollPhysics physics;
    using Kind = SettleMotion::Kind;
    struct Case {
        const char* name;
        ScrollMetrics position;
        double velocity;
        std::optional<Kind> kind;
        double start;
        double end;
        double startVelocity;
    };
    const std::vector<Case> cases{
        // Beyond an edge: on the edge at once, never moving towards the end.
        {"past the end, moving on", {1500, 0, 1000}, 800, Kind::spring, 1000, 1000, 0},
        {"past the end, moving back", {1500, 0, 1000}, -300, Kind::spring, 1000, 1000, -300},
        {"past the end, at rest", {1500, 0, 1000}, 0, Kind::spring, 1000, 1000, 0},
        {"before the start", {-40, 0, 1000}, 500, Kind::spring, 0, 0, 0},
        {"too slow", {500, 0, 1000}, 10, std::nullopt, 0, 0, 0},
        {"at the end moving on", {1000, 0, 1000}, 800, std::nullopt, 0, 0, 0},
        {"at the start moving back", {0, 0, 1000}, -800, std::nullopt, 0, 0, 0},
        {"fling stopped at the end", {990, 0, 1000}, 5000, Kind::fling, 990, 1000, 5000},
        {"fling stopped at the start", {10, 0, 1000}, -5000, Kind::fling, 10, 0, -5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SettleMotion> motion = physics.createBallisticMotion(c.position, c.velocity);
        ASSERT_EQ(motion.has_value(), c.kind.has_value());
        if (!motion)
            continue;
        EXPECT_EQ(motion->kind, *c.kind);
        EXPECT_DOUBLE_EQ(motion->start, c.start);
        EXPECT_DOUBLE_EQ(motion->end, c.end);
        EXPECT_DOUBLE_EQ(motion->velocity, c.startVelocity);
    }

    // A free fling travels the way it was thrown, further and longer when faster.
    const auto slow = physics.createBallisticMotion({500, 0, 100000}, 1000);
    const auto fast = physics.createBallisticMotion({500, 0, 100000}, 4000);
    const auto back = physics.createBallisticMotion({50000, 0, 100000}, -4000);
    ASSERT_TRUE(slow && fast && back);
    EXPECT_GT(slow->end, 500);
    EXPECT_GT(fast->end - 500, slow->end - 500);
    EXPECT_GT(fast->duration, slow->duration);
    EXPECT_NEAR(50000 - back->end, fast->end - 500, 1e-6);

    // Combined with an ancestor's physics, the ancestor becomes the parent.
    auto ancestor = std::make_shared<const NextClampingScrollPhysics>();
    EXPECT_EQ(physics.applyTo(ancestor).parent(), ancestor.get());
    EXPECT_EQ(physics.parent(), nullptr);
}

TEST_F(ScrollTest, ShrunkContentSettlesAtTheEnd) {
    NextClampingScrollPhysics::apply(list);
    list->scrollToBottom();
    QCoreApplication::processEvents();
    values.clear();
    while (list->count() > 150)
        delete list->takeItem(list->count() - 1);
    QCoreApplication::processEvents();
    // Straight to the new end: no value beyond it on the way, no spring back.
    EXPECT_EQ(bar()->value(), bar()->maximum());
    for (int v : values)
        EXPECT_LE(v, bar()->maximum());
    spin(300ms);
    EXPECT_EQ(bar()->value(), bar()->maximum());
}

} // namespace
