/*
 * Checks the page scaffold (search mode, keyword chips, loading bar), the sheets opened by
 * showExtend, and the layout and tapping of list rows. Scaffold tests push the widget as a second
 * page above the home page, so a router depth of 2 means it is still open and 1 means it has
 * closed. Input goes in as real clicks and keys, and results are read from callbacks that append
 * to lists, where the number of entries matters as much as their content. App bars and chips are
 * replaced through the event loop, so the tests look for visible widgets and let events run before
 * checking.
 */
#include "ui_fixture.h"

#include "l10n/app_localizations.h"
#include "widgets/common_chip.h"
#include "widgets/common_scaffold.h"
#include "widgets/list_item.h"
#include "widgets/show_extend.h"

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

// The shown chips, in order (removed ones may not be gone yet).
QList<CommonChip*> shownChips(const CommonScaffold* scaffold) {
    // isHidden looks at the chip's own flag, not at its parents, so a chip still counts when the
    // area around it is not on screen.
    QList<CommonChip*> chips;
    for (auto* chip : scaffold->chipArea()->findChildren<CommonChip*>())
        if (!chip->isHidden())
            chips << chip;
    return chips;
}

// Each test gets its own recorder: texts reported by the search field are appended to `searched`
// through `onSearch`, unless the test installs another callback.
class ScaffoldTest : public UiFixture {
public:
    // A searchable scaffold on a page of its own, whose searches are recorded.
    CommonScaffold* pushScaffold(CommonScaffold::Params params) {
        // The pointer stays useful after the push because tests inspect the scaffold directly. The
        // push's own answer is dropped, and waiting for the router lets geometry and visibility be
        // checked straight away.
        auto* scaffold = new CommonScaffold(std::move(params));
        detached(router->pushPage(scaffold, {QStringLiteral("/scaffold"), {}}));
        waitForRouter();
        return scaffold;
    }
    CommonScaffold::Params searchable(QWidget* body = nullptr) {
        CommonScaffold::Params params;
        params.title = QStringLiteral("Requests");
        params.body = body ? body : new QLabel(QStringLiteral("body"));
        params.searchState = AppBarSearchState{onSearch, std::nullopt};
        return params;
    }
    // The shown button of that name (a replaced app bar may not be gone yet).
    static QToolButton* button(const CommonScaffold* scaffold, const char* name) {
        for (auto* found : scaffold->findChildren<QToolButton*>(QString::fromLatin1(name)))
            if (found->isVisible())
                return found;
        return nullptr;
    }
    static void tap(QToolButton* button) {
        // A failed ASSERT returns from this helper only, so a missing button is reported and the
        // calling test carries on. ASSERT also requires the helper to return void.
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QCoreApplication::processEvents(); // the replaced app bar goes from the loop
    }

    QStringList searched;
    // One object is shared by the states built from it, because copies of it must compare equal
    // while a separately made callback must not. The replacement test depends on this.
    SearchCallback onSearch{[this](const QString& text) { searched << text; }};
};

// Closing takes two steps when text was typed: the first tap clears the field and reports an empty
// text, the second ends the search.
TEST_F(ScaffoldTest, SearchOpensTypesClearsAndCloses) {
    CommonScaffold* scaffold = pushScaffold(searchable());
    EXPECT_FALSE(scaffold->isSearching());
    ASSERT_TRUE(scaffold->findChild<QLabel*>());
    EXPECT_FALSE(button(scaffold, "close search"));

    tap(button(scaffold, "search"));
    ASSERT_TRUE(scaffold->isSearching());
    QLineEdit* field = scaffold->searchField();
    EXPECT_TRUE(field->isVisible());
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->placeholderText(), appLocalizations().search());
    EXPECT_EQ(field->placeholderText(), "Search");
    EXPECT_FALSE(button(scaffold, "search")); // only the close button while searching
    ScaffoldAppBar* searchBar = nullptr;
    // The replaced bar may still be a child for a while, so the search bar is picked by visibility
    // and not as the first one found.
    for (auto* bar : scaffold->findChildren<ScaffoldAppBar*>())
        if (bar->isVisible())
            searchBar = bar;
    ASSERT_TRUE(searchBar);
    EXPECT_EQ(searchBar->palette().color(QPalette::Window),
              QColor(Qt::white));             // the light theme's search look
    EXPECT_LT(field->geometry().left(), 100); // the field stands in the title's place, not centred

    QTest::keyClicks(field, "ab");
    EXPECT_EQ(searched, (QStringList{"a", "ab"})); // the whole text each time

    tap(button(scaffold, "close search"));
    EXPECT_TRUE(scaffold->isSearching()); // text cleared, search stays
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(searched.last(), "");
    // By now "a", "ab" and "" have been reported, which makes 3. Closing an already empty field
    // must leave it at 3.
    const qsizetype reports = searched.size();

    tap(button(scaffold, "close search"));
    EXPECT_FALSE(scaffold->isSearching());
    EXPECT_EQ(searched.size(), reports); // nothing more to clear
    EXPECT_TRUE(button(scaffold, "search"));
    // The home page and the scaffold make 2, so ending the search must not pop the page as well.
    EXPECT_EQ(router->depth(), 2);

    // The back arrow leaves search mode too, clearing what was typed.
    tap(button(scaffold, "search"));
    // Unlike the close button, the arrow clears and leaves in one tap, and the clearing must still
    // be reported, or the page would keep filtering by "x".
    QTest::keyClicks(scaffold->searchField(), "x");
    tap(button(scaffold, "leave search"));
    EXPECT_FALSE(scaffold->isSearching());
    EXPECT_EQ(searched.last(), "");
    EXPECT_EQ(router->depth(), 2);
}

// Back is used up by the innermost mode first: one Escape ends the search and keeps the depth at
// 2, the next pops the page and brings it to 1.
TEST_F(ScaffoldTest, BackWhileSearchingLeavesSearchThenThePage) {
    CommonScaffold* scaffold = pushScaffold(searchable());
    EXPECT_FALSE(backBlocked());
    tap(button(scaffold, "search"));
    ASSERT_TRUE(spinUntil([this] { return backBlocked(); })); // set once the search bar is drawn
    // The window's close button is ignored meanwhile.
    runTask(controller->handleBackOrExit(), 5s);
    EXPECT_TRUE(canvas->isVisible());

    pressEscape();
    ASSERT_TRUE(spinUntil([scaffold] { return !scaffold->isSearching(); }));
    EXPECT_EQ(router->depth(), 2);
    EXPECT_EQ(router->currentPage(), scaffold);
    // The block has to be lifted before the second Escape, or that key would not reach the page.
    ASSERT_TRUE(spinUntil([this] { return !backBlocked(); })); // cleared with the search bar

    pressEscape();
    ASSERT_TRUE(spinUntil([this] { return router->depth() == 1; }));
}

TEST_F(ScaffoldTest, PageSearchStateReplacesOnlyWhenUnequal) {
    CommonScaffold* scaffold = pushScaffold(searchable());
    tap(button(scaffold, "search"));
    ASSERT_TRUE(scaffold->isSearching());

    // The page rebuilds with the same callback: the open search stays.
    scaffold->setSearchState(AppBarSearchState{onSearch, std::nullopt});
    QCoreApplication::processEvents();
    EXPECT_TRUE(scaffold->isSearching());

    // A new callback without a query ends it; the new callback gets the texts.
    QStringList other;
    // This callback is made separately, so it is unequal to `onSearch` even though both take a
    // text. That inequality alone ends the open search.
    const SearchCallback otherSearch([&other](const QString& text) { other << text; });
    scaffold->setSearchState(AppBarSearchState{otherSearch, std::nullopt});
    QCoreApplication::processEvents();
    EXPECT_FALSE(scaffold->isSearching());
    tap(button(scaffold, "search"));
    QTest::keyClicks(scaffold->searchField(), "q");
    EXPECT_EQ(other, QStringList{"q"});
    EXPECT_FALSE(searched.contains("q"));

    // No search state: no search button.
    scaffold->setSearchState(std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_FALSE(scaffold->isSearching());
    EXPECT_FALSE(button(scaffold, "search"));
}

// The search state is still supplied here, so the missing button is due to the ready-made app bar
// alone.
TEST_F(ScaffoldTest, ReadyAppBarOffersNoSearch) {
    CommonScaffold::Params params = searchable();
    auto* ready = new QLabel(QStringLiteral("ready"));
    params.appBar = ready;
    CommonScaffold* scaffold = pushScaffold(std::move(params));
    EXPECT_EQ(scaffold->appBar(), ready);
    EXPECT_TRUE(ready->isVisible());
    // No visibility filter is used, so even a hidden search button would fail the check.
    EXPECT_FALSE(scaffold->findChild<QToolButton*>(QStringLiteral("search")));
}

TEST_F(ScaffoldTest, KeywordChipsAddOnceDeleteAndReport) {
    // One entry is kept per report, so the size shows whether a change was reported and the last
    // entry shows the resulting keywords.
    QList<QStringList> reported;
    // The label sits below the body's own widget, so the lookup through CommonScaffold::of has to
    // climb more than one parent.
    auto* inner = new QLabel(QStringLiteral("deep"));
    auto* body = new QWidget;
    (new QVBoxLayout(body))->addWidget(inner);
    CommonScaffold::Params params = searchable(body);
    params.onKeywordsUpdate = [&reported](const QStringList& keywords) { reported << keywords; };
    CommonScaffold* scaffold = pushScaffold(std::move(params));
    ASSERT_TRUE(spinUntil([&] { return reported.size() == 1; })); // the first showing
    EXPECT_EQ(reported.last(), QStringList());
    EXPECT_FALSE(scaffold->chipArea()->isVisible());

    CommonScaffoldState* state = CommonScaffold::of(inner); // found from inside the body
    ASSERT_EQ(state, scaffold->state());
    state->addKeyword("example.com");
    ASSERT_TRUE(spinUntil([&] { return reported.size() == 2; }));
    state->addKeyword("example.com"); // a duplicate changes nothing
    // Added right after the duplicate with no event loop run between them, so the two calls
    // together may raise the count only from 2 to 3.
    state->addKeyword("DIRECT");
    ASSERT_TRUE(spinUntil([&] { return reported.size() == 3; }));
    // Leaves time for an unwanted fourth report to arrive before the count is checked again.
    spin(50ms);
    EXPECT_EQ(reported.size(), 3);
    EXPECT_EQ(reported.last(), (QStringList{"example.com", "DIRECT"}));

    QList<CommonChip*> chips = shownChips(scaffold);
    ASSERT_EQ(chips.size(), 2);
    EXPECT_EQ(chips[0]->label(), "example.com");
    EXPECT_EQ(chips[0]->type(), ChipType::delete_);
    // 16 around the chips, 8 between neighbours.
    EXPECT_EQ(chips[0]->geometry().topLeft(), QPoint(16, 16));
    // QRect::right() is the last pixel inside the chip, hence the extra 1. A chip at 16 that is 50
    // wide has right 65, so its neighbour starts at 65 + 1 + 8 = 74.
    EXPECT_EQ(chips[1]->geometry().left(), chips[0]->geometry().right() + 1 + 8);
    EXPECT_EQ(scaffold->chipArea()->height(), 16 + chips[0]->height() + 16);

    // Its delete mark removes a chip.
    QTest::mouseClick(chips[0], Qt::LeftButton, {}, chips[0]->deleteRect().center());
    ASSERT_TRUE(spinUntil([&] { return reported.size() == 4; }));
    EXPECT_EQ(reported.last(), QStringList{"DIRECT"});
    EXPECT_EQ(state->keywords(), QStringList{"DIRECT"});
    // An absent keyword should report nothing, so deleting DIRECT accounts for the step from 4 to
    // 5. With no keywords left the chip area hides again.
    state->deleteKeyword("absent");
    state->deleteKeyword("DIRECT");
    ASSERT_TRUE(spinUntil([&] { return reported.size() == 5; }));
    EXPECT_FALSE(scaffold->chipArea()->isVisible());
    EXPECT_FALSE(CommonScaffold::of(router->findChild<QWidget*>("/home")));
}

TEST_F(ScaffoldTest, ManyChipsWrapOntoLines) {
    CommonScaffold* scaffold = pushScaffold(searchable());
    for (int i = 0; i < 12; ++i)
        scaffold->state()->addKeyword(QStringLiteral("keyword-%1").arg(i));
    // Chips appear through the event loop after the keywords are added, so the test waits for all
    // twelve and then lets the layout run before reading positions.
    ASSERT_TRUE(spinUntil([&] { return shownChips(scaffold).size() == 12; }));
    QCoreApplication::processEvents();
    QList<CommonChip*> chips = shownChips(scaffold);
    int lines = 1;
    for (qsizetype i = 1; i < chips.size(); ++i) {
        const QRect previous = chips[i - 1]->geometry();
        const QRect chip = chips[i]->geometry();
        EXPECT_LE(chip.right(), scaffold->chipArea()->width() - 16);
        // A changed top marks a new line, which must restart at the left inset and sit 8 below the
        // previous one.
        if (chip.top() != previous.top()) {
            ++lines;
            EXPECT_EQ(chip.left(), 16);
            EXPECT_EQ(chip.top(), previous.bottom() + 1 + 8);
        }
    }
    EXPECT_GT(lines, 1);
    // Two outer insets, the lines, and one gap fewer than there are lines: three lines of chips 32
    // high need 16 + 96 + 16 + 16 = 144.
    EXPECT_GE(scaffold->chipArea()->height(), 16 + lines * chips[0]->height() + (lines - 1) * 8 + 16);
}

TEST_F(ScaffoldTest, LoadingBarFollowsTheFlagWithoutTouchingTheBody) {
    auto* body = new QLabel(QStringLiteral("body"));
    CommonScaffold::Params params = searchable(body);
    // Turns null if the body is destroyed, so the loop can stop before it uses the raw pointer.
    QPointer<QWidget> kept(body);
    CommonScaffold* scaffold = pushScaffold(std::move(params));
    const QRect bodyBox = body->geometry();
    EXPECT_FALSE(scaffold->loadingBar());

    // Goes round twice so that a bar is also created again after one was removed.
    for (bool on : {true, false, true, false}) {
        SCOPED_TRACE(on);
        setLoading(on);
        QCoreApplication::processEvents();
        EXPECT_EQ(bool(scaffold->loadingBar()), on);
        if (on) {
            QWidget* bar = scaffold->loadingBar();
            EXPECT_TRUE(bar->isVisible());
            // Along the bottom edge of the 56-high app bar.
            EXPECT_EQ(bar->mapTo(scaffold, QPoint(0, bar->height())).y(), 56);
            EXPECT_EQ(bar->width(), scaffold->width());
        }
        ASSERT_TRUE(kept);
        EXPECT_EQ(scaffold->body(), body);
        // The box was measured before the first loading bar appeared, so the bar has to lie over
        // the page without pushing the body down.
        EXPECT_EQ(body->geometry(), bodyBox);
        EXPECT_EQ(body->text(), "body");
    }
}

TEST_F(ScaffoldTest, ShowExtendBuildsOnceThenPushesAndAnswersEmptyOnBack) {
    QWidget* home = router->currentPage();
    int builds = 0;
    const QWidget* builtWith = nullptr;
    // Recorded inside the builder to fix the order: a depth of 1 there means the widget is built
    // before anything is pushed.
    int depthWhileBuilding = 0;
    auto* action = new QToolButton;
    action->setObjectName("share");
    // The task is not awaited yet, though the checks below expect one build and a depth of 2.
    // showExtend must therefore build and push before it first suspends.
    QCoro::Task<QVariant> answer = showExtend(home, [&](const QWidget* context) -> QWidget* {
        ++builds;
        builtWith = context;
        depthWhileBuilding = router->depth();
        return new AdaptiveSheetScaffold(new QLabel(QStringLiteral("detail")), QStringLiteral("Details"),
                                         {action});
    });
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(builtWith, home);
    EXPECT_EQ(depthWhileBuilding, 1);
    EXPECT_EQ(router->depth(), 2);
    waitForRouter();

    auto* sheet = qobject_cast<AdaptiveSheetScaffold*>(router->currentPage());
    ASSERT_TRUE(sheet);
    auto* bar = qobject_cast<ScaffoldAppBar*>(sheet->scaffold()->appBar());
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->palette().color(QPalette::Window), QColor::fromRgba(theme::role::surface));
    EXPECT_EQ(sheet->scaffold()->palette().color(QPalette::Window), QColor::fromRgba(theme::role::surface));
    // Title at the start, the action ends the bar 8 before its edge.
    auto* title = bar->findChild<QLabel*>();
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Details");
    EXPECT_EQ(title->alignment() & Qt::AlignHCenter, 0);
    // right() is the last pixel inside the button, so adding 1 gives its outer edge; the end gap
    // then has to reach exactly to the bar's width.
    EXPECT_EQ(action->geometry().right() + 1 + ScaffoldAppBar::endGap, bar->width());
    ASSERT_TRUE(bar->backButton());
    EXPECT_LT(bar->backButton()->geometry().right(), title->geometry().left());

    QTest::mouseClick(bar->backButton(), Qt::LeftButton);
    EXPECT_EQ(runTask(std::move(answer), 5s), QVariant());
    EXPECT_EQ(router->depth(), 1);
    EXPECT_EQ(builds, 1);
}

// The counterpart to leaving by the back button: a value given to pop travels through the router
// to whoever awaits showExtend.
TEST_F(ScaffoldTest, ShowExtendAnswersThePopValue) {
    QCoro::Task<QVariant> answer = showExtend(router->currentPage(), [](const QWidget*) -> QWidget* {
        return new AdaptiveSheetScaffold(new QLabel(QStringLiteral("detail")), QStringLiteral("Details"));
    });
    waitForRouter();
    auto* sheet = qobject_cast<AdaptiveSheetScaffold*>(router->currentPage());
    ASSERT_TRUE(sheet);
    // Without actions the bar ends with the gap alone.
    auto* bar = qobject_cast<ScaffoldAppBar*>(sheet->scaffold()->appBar());
    auto* title = bar->findChild<QLabel*>();
    EXPECT_EQ(title->geometry().right() + 1 + ScaffoldAppBar::endGap, bar->width());
    router->pop(QStringLiteral("chosen"));
    EXPECT_EQ(runTask(std::move(answer), 5s), "chosen");
}

// ---- ListItem ----

class ListItemTest : public UiFixture {};

// The row is as high as its taller element plus 12 above and below plus the vertical padding, but
// not lower than the one-line height. A title of 100 with insets of 4 gives 100 + 24 + 8 = 132.
TEST_F(ListItemTest, KeepsTwelveAroundAndCentresTheTitle) {
    struct Case {
        const char* name;
        int titleHeight;
        int trailingHeight;
        QMargins padding;
        int expectedHeight;
    };
    const std::vector<Case> cases{
        {"short title: the standard height", 20, 20, {16, 0, 16, 0}, ListItem::oneLineHeight},
        {"tall title grows the row", 100, 20, {16, 0, 16, 0}, 100 + 24},
        {"inset above and below adds", 100, 20, {16, 4, 16, 4}, 100 + 24 + 8},
        {"tall trailing grows the row", 20, 80, {16, 0, 16, 0}, 80 + 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* title = new QWidget; // a composed view that fills the row
        title->setFixedHeight(c.titleHeight);
        // Expanding sideways makes the title take all the width left over, so its edges show the
        // padding and the gap before the trailing element.
        title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* trailing = new QWidget;
        trailing->setFixedSize(30, c.trailingHeight);
        ListItem::Params params;
        params.title = title;
        params.trailing = trailing;
        params.contentPadding = c.padding;
        auto* host = new QWidget(canvas.get());
        auto* column = new QVBoxLayout(host);
        column->setContentsMargins(0, 0, 0, 0);
        auto* item = new ListItem(std::move(params));
        column->addWidget(item);
        // The stretch takes up the rest of the host's 400, so the item keeps the height it asks
        // for and is not pulled to fill the column.
        column->addStretch(1);
        host->setGeometry(0, 0, 375, 400);
        host->show();
        QCoreApplication::processEvents();
        EXPECT_EQ(item->height(), c.expectedHeight);
        EXPECT_GE(title->geometry().top(), c.padding.top() + 12);
        EXPECT_LE(title->geometry().bottom() + 1, item->height() - c.padding.bottom() - 12);
        EXPECT_EQ(title->geometry().center().y(), trailing->geometry().center().y());
        EXPECT_EQ(title->geometry().left(), c.padding.left()); // no leading element
        EXPECT_EQ(trailing->geometry().left() - title->geometry().right() - 1, ListItem::standardTitleGap);
        EXPECT_EQ(trailing->geometry().right() + 1, item->width() - c.padding.right());
        // Deleting the host takes the row and its elements with it, so the next case starts on a
        // canvas without them.
        delete host;
    }
}

TEST_F(ListItemTest, OnlyATappableRowReacts) {
    for (bool tappable : {false, true}) {
        SCOPED_TRACE(tappable);
        int taps = 0;
        ListItem::Params params;
        params.title = new QLabel(QStringLiteral("row"));
        if (tappable)
            params.onTap = [&taps] { ++taps; };
        auto* item = new ListItem(std::move(params), canvas.get());
        item->setAutoFillBackground(true);
        item->setGeometry(0, 0, 375, 60);
        item->show();
        item->raise();
        QCoreApplication::processEvents();
        // Grabbed before the press as the reference. The second grab falls between press and
        // release, the only time the pressed shade can show.
        const QImage idle = item->grab().toImage();
        QTest::mousePress(item, Qt::LeftButton, {}, QPoint(300, 30));
        const QImage pressed = item->grab().toImage();
        QTest::mouseRelease(item, Qt::LeftButton, {}, QPoint(300, 30));
        EXPECT_EQ(pressed != idle, tappable); // the pressed shade
        EXPECT_EQ(taps, tappable ? 1 : 0);
        // The tap callback refers to this round's counter, so the row must be gone before the
        // counter is.
        delete item;
    }
}

} // namespace
