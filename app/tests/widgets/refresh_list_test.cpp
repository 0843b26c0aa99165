/*
 * Sends mouse, wheel and key events to a RefreshList and checks what it asks of its
 * RefreshController. A gesture at an edge moves the pull offset and can make the controller emit
 * refreshRequested or loadRequested, which signal spies count. The controller then stays busy
 * until the test plays the screen's part and calls refreshCompleted, loadComplete or loadNoData.
 * Only one of the two kinds of work runs at a time. State changes at once but the pull moves over
 * time, so offsets are checked after waiting.
 */
#include "widgets/refresh_list.h"
#include "widgets/units.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QWheelEvent>

#include <functional>
#include <memory>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

using Header = RefreshController::HeaderState;
using Footer = RefreshController::FooterState;

constexpr int rowHeight = 46;

// A shown list of `rows` model rows, 46 px each, at units 1.0 (header and
// footer 60 px: a drag of more than 120 px refreshes at half resistance).
class RefreshListTest : public testing::Test {
public:
    void SetUp() override { build(100); }

    // Can be called again within a test: the model, the list and both spies are replaced, so
    // counts start at zero and the controller starts idle.
    void build(int rows) {
        units().setScale(1.0);
        // On a second call the old list is still showing the model destroyed here; Qt views fall
        // back to an empty model when theirs goes away.
        model = std::make_unique<QStandardItemModel>();
        appendRows(rows);
        list = std::make_unique<RefreshList>();
        list->resize(375, 600);
        list->setModel(model.get());
        list->setTexts({.pulling = "pull",
                        .armed = "release",
                        .refreshing = "refreshing",
                        .footerIdle = "more",
                        .loading = "loading",
                        .noMoreData = "no more"});
        refreshes = std::make_unique<QSignalSpy>(list->controller(), &RefreshController::refreshRequested);
        loads = std::make_unique<QSignalSpy>(list->controller(), &RefreshController::loadRequested);
        list->show();
        // A failed ASSERT returns from build() alone, not from the test that called it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
        // Views put off their layout until it is needed; doing it now gives the scroll bar its
        // range before a test scrolls.
        list->view()->doItemsLayout();
    }

    void appendRows(int count) {
        // Numbering goes on from the rows already there: 40 rows added to 5 are named node 5 to
        // node 44.
        const int first = model->rowCount();
        for (int i = first; i < first + count; ++i) {
            auto* item = new QStandardItem(QString("node %1").arg(i));
            item->setSizeHint(QSize(375, rowHeight));
            model->appendRow(item);
        }
    }

    // Mouse and wheel events are sent here because a scroll area gets them through its viewport
    // and not on its outer widget.
    QWidget* viewport() const { return list->view()->viewport(); }
    QScrollBar* bar() const { return list->view()->verticalScrollBar(); }
    RefreshController* controller() const { return list->controller(); }

    // Any word other than top or middle means the bottom.
    void scrollTo(const QString& where) {
        if (where == "top")
            bar()->setValue(0);
        else if (where == "middle")
            bar()->setValue(bar()->maximum() / 2);
        else
            bar()->setValue(bar()->maximum());
    }

    void send(QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
        QMouseEvent event(type, pos, viewport()->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
        // sendEvent returns after the event is handled, so a test can check the controller's state
        // on the next line.
        QApplication::sendEvent(viewport(), &event);
    }
    // A left-button drag over the rows by `dy` pixels, in small moves.
    void drag(int dy) {
        // Starting at 100 for down and 500 for up leaves room for the longest drags inside the 600
        // px list: 300 down ends at 400, 200 up ends at 300.
        const QPoint start(180, dy > 0 ? 100 : 500);
        send(QEvent::MouseButtonPress, start, Qt::LeftButton);
        const int steps = 20;
        // Multiplying before dividing makes the last step land exactly on dy; a drag of 150 goes
        // through 7, 15, 22 and so on up to 150.
        for (int i = 1; i <= steps; ++i)
            send(QEvent::MouseMove, start + QPoint(0, dy * i / steps), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, start + QPoint(0, dy), Qt::NoButton);
    }
    // `notches` wheel notches; up when positive.
    void wheel(int notches) {
        for (int i = 0; i < std::abs(notches); ++i) {
            const QPoint pos(180, 300);
            // An angle delta of 120 is one notch of a common mouse wheel, and a positive one turns
            // up. Each notch is an event of its own.
            QWheelEvent event(pos, viewport()->mapToGlobal(pos), QPoint(),
                              QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport(), &event);
        }
    }
    // Waits until the pull rests where the header state puts it.
    void rest() {
        // Read once on entry, so the header state must already be final when rest() is called. The
        // 60 is the height of the header, which stays open during a refresh.
        const double target = controller()->headerState() == Header::refreshing ? 60 : 0;
        ASSERT_TRUE(spinUntil([&] { return list->pullOffset() == target; }, 3s)) << list->pullOffset();
        spin(250ms); // a wheel's pull ends when the wheel rests
        // Checked again because the offset may have touched the target before the wheel's pull
        // ended.
        ASSERT_TRUE(spinUntil([&] { return list->pullOffset() == target; }, 3s)) << list->pullOffset();
    }

    std::unique_ptr<QStandardItemModel> model;
    std::unique_ptr<RefreshList> list;
    std::unique_ptr<QSignalSpy> refreshes;
    std::unique_ptr<QSignalSpy> loads;
};

struct GestureCase {
    const char* name;
    const char* where; // top, middle or bottom
    // The fixture's helpers are public for this: a test body is in a derived class, and C++ does
    // not let it reach protected members through a reference to the base.
    std::function<void(RefreshListTest&)> act;
    // Exact numbers of signals expected, so a gesture that asks twice fails as well.
    int refreshes;
    int loads;
    bool refreshEnabled = true;
    bool loadEnabled = true;
};

TEST_F(RefreshListTest, GesturesAtTheEdgesRefreshOrLoad) {
    // At half resistance a drag of 150 pulls 75 px, past the 60 px header or footer, while 100
    // pulls 50 px and springs back. The same drag in the middle has rows to scroll and must ask
    // for nothing.
    const std::vector<GestureCase> cases = {
        {"drag down past the header at the top", "top", [](auto& t) { t.drag(150); }, 1, 0},
        {"short drag down at the top", "top", [](auto& t) { t.drag(100); }, 0, 0},
        {"drag down in the middle scrolls", "middle", [](auto& t) { t.drag(300); }, 0, 0},
        {"drag down with refresh off", "top", [](auto& t) { t.drag(300); }, 0, 0, false},
        {"drag up past the footer at the bottom", "bottom", [](auto& t) { t.drag(-150); }, 0, 1},
        {"short drag up at the bottom", "bottom", [](auto& t) { t.drag(-100); }, 0, 0},
        {"two wheel notches up at the top", "top", [](auto& t) { t.wheel(2); }, 1, 0},
        {"one wheel notch up at the top", "top", [](auto& t) { t.wheel(1); }, 0, 0},
        {"wheel up in the middle scrolls", "middle", [](auto& t) { t.wheel(3); }, 0, 0},
        {"wheel down at the bottom", "bottom", [](auto& t) { t.wheel(-1); }, 0, 1},
        {"wheel down in the middle scrolls", "middle", [](auto& t) { t.wheel(-1); }, 0, 0},
        {"wheel down at the bottom with load off", "bottom", [](auto& t) { t.wheel(-3); }, 0, 0, true, false},
        {"F5 on the rows", "middle", [](auto& t) { QTest::keyClick(t.list->view(), Qt::Key_F5); }, 1, 0},
        {"F5 on the list", "bottom", [](auto& t) { QTest::keyClick(t.list.get(), Qt::Key_F5); }, 1, 0},
        {"F5 with refresh off", "top", [](auto& t) { QTest::keyClick(t.list->view(), Qt::Key_F5); }, 0, 0,
         false},
    };
    for (const GestureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each row of the table, as a refresh or load left running would block
        // the next gesture.
        build(100);
        list->setRefreshEnabled(c.refreshEnabled);
        list->setLoadEnabled(c.loadEnabled);
        scrollTo(c.where);
        const int before = bar()->value();
        c.act(*this);
        rest();
        EXPECT_EQ(refreshes->count(), c.refreshes);
        EXPECT_EQ(loads->count(), c.loads);
        if (c.refreshes) {
            EXPECT_EQ(controller()->headerState(), Header::refreshing);
            EXPECT_EQ(bar()->value(), 0); // the header is shown above the first row
        } else {
            // Loads end up here too: they use the footer and leave the header idle.
            EXPECT_EQ(controller()->headerState(), Header::idle);
        }
        if (std::string(c.where) == "middle" && !c.refreshes) {
            EXPECT_NE(bar()->value(), before); // the rows moved instead
        }
    }
}

TEST_F(RefreshListTest, RefreshHoldsTheHeaderUntilCompletedAndBlocksLoads) {
    drag(80); // 40 px: pulling, not armed
    rest();
    EXPECT_EQ(controller()->headerState(), Header::idle);
    send(QEvent::MouseButtonPress, {180, 100}, Qt::LeftButton);
    // The pull is half the distance from the press: at y 150 it is 25 px and still pulling, at y
    // 250 it is 75 px and armed.
    for (int y = 100; y <= 250; y += 10) {
        send(QEvent::MouseMove, {180, y}, Qt::LeftButton);
        if (y == 150) {
            EXPECT_EQ(controller()->headerState(), Header::pulling);
        }
    }
    EXPECT_EQ(controller()->headerState(), Header::armed);
    send(QEvent::MouseButtonRelease, {180, 250}, Qt::NoButton);
    // Releasing an armed header starts the refresh within the release event, before the pull has
    // settled back to 60.
    ASSERT_EQ(controller()->headerState(), Header::refreshing);
    rest();
    EXPECT_EQ(list->pullOffset(), 60);

    // Neither a second refresh nor a load-more while it runs.
    QTest::keyClick(list->view(), Qt::Key_F5);
    scrollTo("bottom");
    wheel(-2);
    drag(-200);
    EXPECT_EQ(refreshes->count(), 1);
    EXPECT_EQ(loads->count(), 0);

    controller()->refreshCompleted();
    // The state is idle at once, while the header still needs time to close, hence the wait before
    // the offset is checked.
    EXPECT_EQ(controller()->headerState(), Header::idle);
    rest();
    EXPECT_EQ(list->pullOffset(), 0);
    // The rows are still at the bottom from the scroll above, so one notch down loads now that the
    // refresh is over.
    wheel(-1);
    EXPECT_EQ(loads->count(), 1);
    // And no refresh while the load-more runs.
    QTest::keyClick(list->view(), Qt::Key_F5);
    EXPECT_EQ(refreshes->count(), 1);
    controller()->loadComplete();
    QTest::keyClick(list->view(), Qt::Key_F5);
    EXPECT_EQ(refreshes->count(), 2);
}

TEST_F(RefreshListTest, NoDataStopsLoadsUntilReset) {
    scrollTo("bottom");
    wheel(-1);
    ASSERT_EQ(loads->count(), 1);
    // Ends the running load and also marks the list as finished, so the gestures below ask for
    // nothing.
    controller()->loadNoData();
    EXPECT_EQ(controller()->footerState(), Footer::noMoreData);
    wheel(-3);
    drag(-200);
    rest();
    EXPECT_EQ(loads->count(), 1);
    // The refusal is in the controller itself: a load asked for from code is turned down like one
    // from a gesture.
    EXPECT_FALSE(controller()->requestLoad());

    // A refresh does not clear the mark by itself; the screen resets it.
    QTest::keyClick(list->view(), Qt::Key_F5);
    controller()->refreshCompleted();
    rest();
    scrollTo("bottom");
    wheel(-1);
    EXPECT_EQ(loads->count(), 1);
    // Attached this late so that it counts the changes made by the two resets and none from
    // before.
    QSignalSpy footerChanges(controller(), &RefreshController::footerStateChanged);
    controller()->resetNoData();
    controller()->resetNoData(); // no change, no signal
    EXPECT_EQ(footerChanges.count(), 1);
    wheel(-1);
    EXPECT_EQ(loads->count(), 2);
}

TEST_F(RefreshListTest, RowsComeFromTheModelAndTheFooterFollowsThem) {
    // Five rows take 5 * 46 = 230 px of a list 600 px high, so there is nothing to scroll.
    build(5);
    // No widget per row: the viewport holds only the footer.
    EXPECT_EQ(viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 1);
    const QModelIndex third = model->index(2, 0);
    const QRect thirdBox = list->view()->visualRect(third);
    EXPECT_EQ(thirdBox.height(), rowHeight);
    EXPECT_EQ(list->view()->indexAt(thirdBox.center()), third);

    // The footer sits right after the last row, also when the rows fill less than the view.
    const auto footerTop = [&] { return list->footerGeometry().top(); };
    const auto lastBottom = [&] {
        const QRect box = list->view()->visualRect(model->index(model->rowCount() - 1, 0));
        // visualRect is in viewport coordinates and footerGeometry in the list's, hence the
        // mapping. QRect's bottom is the last pixel inside the box, so 1 is added to get the top
        // of what follows.
        return list->view()->viewport()->mapTo(list.get(), box.bottomLeft()).y() + 1;
    };
    EXPECT_EQ(footerTop(), lastBottom());
    EXPECT_EQ(list->footerGeometry().height(), 60);

    // A click that does not move reaches the row; a drag does not click.
    QSignalSpy clicked(list->view(), &QListView::clicked);
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, thirdBox.center());
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).value<QModelIndex>(), third);
    drag(-40);
    EXPECT_EQ(clicked.count(), 1);

    // A load-more appends rows; at the bottom the footer is still after the last one.
    wheel(-1);
    ASSERT_EQ(loads->count(), 1);
    appendRows(40);
    controller()->loadComplete();
    list->view()->doItemsLayout();
    // The range is the content that does not fit: 45 rows of 46 px and the footer make 2070 + 60 =
    // 2130 px, less the height of the viewport.
    EXPECT_EQ(bar()->maximum(), 45 * rowHeight + 60 - viewport()->height());
    scrollTo("bottom");
    EXPECT_EQ(footerTop(), lastBottom());
    EXPECT_EQ(list->footerGeometry().bottom() + 1,
              viewport()->mapTo(list.get(), QPoint(0, viewport()->height())).y());

    // Without load-more there is no footer and no room for it.
    list->setLoadEnabled(false);
    EXPECT_TRUE(list->footerGeometry().isEmpty());
    EXPECT_EQ(bar()->maximum(), 45 * rowHeight - viewport()->height());
}

TEST_F(RefreshListTest, EmptyModelShowsTheEmptyTextAndCanStillBePulled) {
    build(0);
    // Takes the footer out of the viewport, so the empty text alone can make the two pictures
    // differ.
    list->setLoadEnabled(false);
    const QImage blank = viewport()->grab().toImage();
    list->setEmptyText("No data");
    const QImage withText = viewport()->grab().toImage();
    EXPECT_NE(blank, withText);
    // A pull of 100 px, well past the header, although there is no row under the mouse.
    drag(200);
    rest();
    EXPECT_EQ(refreshes->count(), 1);
}

TEST_F(RefreshListTest, ARefreshTheScreenStartsHoldsTheHeaderOpen) {
    // Declared before the list that is given a pointer to it, so it is destroyed after that list.
    RefreshController shared;
    auto own = std::make_unique<RefreshList>(&shared);
    own->resize(375, 600);
    own->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(own.get()));
    EXPECT_TRUE(shared.requestRefresh()); // the screen's first load
    // No gesture took place: the controller's change of state alone has to open the header to its
    // 60 px, and completing the refresh closes it again.
    ASSERT_TRUE(spinUntil([&] { return own->pullOffset() == 60; }, 3s));
    shared.refreshCompleted();
    ASSERT_TRUE(spinUntil([&] { return own->pullOffset() == 0; }, 3s));
}

} // namespace
