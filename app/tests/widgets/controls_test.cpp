/*
 * Drives the toggle, the pill tab bar, the expandable group and the search field with mouse and
 * key events, then checks their signals, sizes and drawn pixels. ControlTest places a control in a
 * plain white box, where colours can be compared; SearchFieldTest pushes the field as a page on a
 * real router, because its Esc handling competes with the back key. Signal spies are emptied
 * between steps so that each count covers one step. The scale is shared state, so ControlTest
 * resets it around each test.
 */
#include "canvas_fixture.h"

#include "widgets/expandable_group.h"
#include "widgets/pill_tab_bar.h"
#include "widgets/search_field.h"
#include "widgets/theme.h"
#include "widgets/toggle.h"
#include "widgets/units.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QToolButton>

#include <functional>
#include <memory>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

// A shown white box holding one control at its size hint, top left.
class ControlTest : public testing::Test {
protected:
    void SetUp() override {
        // The expected sizes in these tests are pixels at scale 1, whatever an earlier test left
        // behind.
        units().setScale(1.0);
        host = std::make_unique<QWidget>();
        host->setAutoFillBackground(true);
        QPalette palette = host->palette();
        palette.setColor(QPalette::Window, Qt::white);
        host->setPalette(palette);
        layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // Without this alignment the layout would stretch the control over the box, and its size
        // would say nothing about its size hint.
        layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        host->resize(375, 400);
    }
    void TearDown() override {
        host.reset();
        units().setScale(1.0);
    }
    template <typename W>
    W* place(W* widget) {
        // The layout makes the host the widget's parent, so TearDown deletes it and the returned
        // pointer is valid until then.
        layout->addWidget(widget);
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        return widget;
    }
    // What the control shows now, in its own frame.
    static QImage shot(QWidget* widget) { return widget->grab().toImage(); }
    // Compares channel by channel, and each may differ by up to the tolerance; alpha is ignored.
    static bool near(QColor a, QColor b, int tolerance = 12) {
        return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }
    // QRect's right and bottom are the last pixels inside it, hence the inclusive loops. The area
    // is in the image's own pixels.
    static int countNear(const QImage& image, QRect area, QColor color, int tolerance = 12) {
        int found = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                found += near(image.pixelColor(x, y), color, tolerance) ? 1 : 0;
        return found;
    }

    std::unique_ptr<QWidget> host;
    QVBoxLayout* layout = nullptr;
};

TEST_F(ControlTest, ToggleFlipsOncePerClickOrSpaceAndIgnoresBothWhenDisabled) {
    auto* toggle = place(new Toggle);
    QSignalSpy toggled(toggle, &Toggle::toggled);
    const QColor blue = QColor::fromRgba(theme::brandBlue);
    // The track beside the thumb: left of it when on, right of it when off.
    const QPoint onSide(toggle->width() / 4 - 2, toggle->height() / 2);
    const QPoint offSide(toggle->width() * 3 / 4 + 2, toggle->height() / 2);

    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_EQ(toggled.count(), 1);
    // takeFirst also removes the entry, so the next count starts from zero.
    EXPECT_TRUE(toggled.takeFirst().at(0).toBool());
    EXPECT_TRUE(toggle->isChecked());
    // The thumb slides to its new side, so the colour is read after the slide time plus a margin.
    spin(Toggle::slideTime * 1ms + 100ms);
    EXPECT_TRUE(near(shot(toggle).pixelColor(onSide), blue));

    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Space);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_FALSE(toggled.takeFirst().at(0).toBool());
    spin(Toggle::slideTime * 1ms + 100ms);
    EXPECT_TRUE(near(shot(toggle).pixelColor(offSide), QColor::fromRgba(Toggle::offColor)));

    toggle->setChecked(false); // already off
    EXPECT_EQ(toggled.count(), 0);

    toggle->setChecked(true);
    toggle->setEnabled(false);
    // Drops what switching the toggle on recorded, so that the count below covers just the click
    // and the key on the disabled toggle.
    toggled.clear();
    QTest::mouseClick(toggle, Qt::LeftButton);
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_TRUE(toggle->isChecked());
    spin(Toggle::slideTime * 1ms + 100ms);
    // Half opacity over the white box: halfway between blue and white.
    const QColor faded = host->grab().toImage().pixelColor(toggle->mapTo(host.get(), onSide));
    // Each channel is the mean of blue and 255. The pixel comes from a grab of the host, since the
    // toggle's own grab would lack the white box beneath it.
    EXPECT_TRUE(
        near(faded, QColor((blue.red() + 255) / 2, (blue.green() + 255) / 2, (blue.blue() + 255) / 2)))
        << faded.name().toStdString();
}

TEST_F(ControlTest, PillTabBarSelectsByClickAndKeysOncePerChange) {
    auto* bar = place(new PillTabBar({"All", "Favorites"}));
    // Two tabs of 104 px and a 4 px edge on both sides make 216 px, and the second tab starts at 4
    // + 104 = 108.
    EXPECT_EQ(bar->size(), QSize(2 * 104 + 2 * 4, 40));
    EXPECT_EQ(bar->tabRect(1), QRect(4 + 104, 4, 104, 32));
    EXPECT_EQ(bar->currentIndex(), 0);
    QSignalSpy changed(bar, &PillTabBar::currentChanged);

    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center()); // the current one
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(1, 1));             // the box's edge, no tab
    // Three clicks but one signal: the second hits the tab already selected and the third hits no
    // tab.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.takeFirst().at(0).toInt(), 1);

    bar->setFocus();
    QTest::keyClick(bar, Qt::Key_Right); // already the last
    QTest::keyClick(bar, Qt::Key_Left);
    QTest::keyClick(bar, Qt::Key_Left); // already the first
    // Of the three keys just the first Left changes anything, as the selection stops at the ends
    // and does not wrap around.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.takeFirst().at(0).toInt(), 0);
    // An index out of range is ignored, not clamped: clamping 5 would have selected tab 1.
    bar->setCurrentIndex(5);
    EXPECT_EQ(bar->currentIndex(), 0);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(ControlTest, PillTabBarDrawsTheSelectedTabOnTheIndicatorInBlue) {
    auto* bar = place(new PillTabBar({"All", "Favorites"}));
    // A default style, the same as the bar has when none is given, so the expected colours are not
    // repeated here.
    const PillTabBar::Style style;
    for (int selected : {0, 1}) {
        SCOPED_TRACE(selected);
        bar->setCurrentIndex(selected);
        const QImage image = shot(bar);
        const QRect on = bar->tabRect(selected), off = bar->tabRect(1 - selected);
        // The indicator fills the selected tab, the box shows around the other one's label.
        EXPECT_EQ(image.pixelColor(on.left() + 8, on.center().y()), style.indicator);
        EXPECT_EQ(image.pixelColor(off.left() + 8, off.center().y()), style.background);
        // Smoothed letters have few pixels of the pure text colour, so a handful is enough to show
        // that the label is drawn in it.
        EXPECT_GT(countNear(image, on, style.selectedText), 5);
        EXPECT_EQ(countNear(image, off, style.selectedText), 0);
        EXPECT_GT(countNear(image, off, style.text), 5);
    }
}

TEST_F(ControlTest, GroupHeaderShowsAndHidesTheContent) {
    auto* rows = new QLabel("rows");
    rows->setFixedHeight(100);
    auto* group = place(new ExpandableGroup("Asia", rows));
    QSignalSpy changed(group, &ExpandableGroup::expandedChanged);
    QWidget* header = group->header();
    EXPECT_EQ(header->height(), 54);
    EXPECT_TRUE(rows->isVisible());
    // The 54 px header plus the 100 px of rows.
    EXPECT_EQ(group->height(), 154);
    // The part of the header that holds the arrow; comparing this cut-out before and after keeps
    // the rest of the header out of it.
    const QRect arrow(18, 19, 17, 17);
    const QImage expandedArrow = shot(header).copy(arrow);

    QTest::mouseClick(header, Qt::LeftButton);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_FALSE(changed.takeFirst().at(0).toBool());
    EXPECT_FALSE(rows->isVisible());
    // The rows hide at once, but the group's height follows later through the event loop, so it is
    // waited for.
    ASSERT_TRUE(spinUntil([&] { return group->height() == 54; }, 2s)) << group->height();
    EXPECT_NE(shot(header).copy(arrow), expandedArrow); // points the other way

    header->setFocus();
    QTest::keyClick(header, Qt::Key_Space);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.takeFirst().at(0).toBool());
    EXPECT_TRUE(rows->isVisible());
    group->setExpanded(true); // already
    EXPECT_EQ(changed.count(), 0);

    // The last argument starts the group closed, and its content must stay hidden even though the
    // box around it is shown.
    auto* closed = place(new ExpandableGroup("Europe", new QLabel("rows"), false));
    EXPECT_FALSE(closed->content()->isVisible());
    EXPECT_FALSE(closed->isExpanded());
}

TEST_F(ControlTest, EveryControlFollowsTheUnits) {
    struct Case {
        const char* name;
        std::function<QWidget*()> make;
        int height; // at scale 1
    };
    const std::vector<Case> cases{
        {"toggle", [] { return new Toggle; }, 24},
        {"pill tab bar",
         [] {
             return new PillTabBar({"All", "Favorites"});
         },
         40},
        {"group header", [] { return (new ExpandableGroup("Asia", nullptr))->header(); }, 54},
        {"search field", [] { return new SearchField; }, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Googletest has already set up once before the body; running it again gives each case an
        // empty box, and the matching TearDown deletes the control and resets the scale.
        SetUp();
        QWidget* made = c.make();
        // A header is placed through its group, since adding it to the layout alone would take it
        // away from its parent.
        QWidget* top = made->parentWidget() ? made->parentWidget() : made; // the group of a header
        place(top);
        EXPECT_EQ(made->height(), c.height);
        units().setScale(1.5);
        // Multiplied before dividing to stay exact in integers: 24 becomes 36, 40 becomes 60 and
        // 54 becomes 81.
        EXPECT_TRUE(spinUntil([&] { return made->height() == c.height * 3 / 2; }, 2s)) << made->height();
        TearDown();
    }
}

// In a real canvas: the field keeps Esc from the back handling.
class SearchFieldTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        field = new SearchField;
        field->setPlaceholderText("Search for nodes...");
        // The field itself is the page, above /home, so a back attempt that got through would show
        // as a change of the current name.
        detached(router->pushPage(field, {"/search", {}}));
        settle(350ms);
        field->setFocus();
    }
    QLineEdit* edit() const { return field->lineEdit(); }
    SearchField* field = nullptr;
};

TEST_F(SearchFieldTest, EnterSubmitsEscClearsThenCancels) {
    QSignalSpy texts(field, &SearchField::textChanged);
    QSignalSpy submitted(field, &SearchField::submitted);
    QSignalSpy cancelled(field, &SearchField::cancelled);
    EXPECT_EQ(edit()->placeholderText(), "Search for nodes...");
    EXPECT_FALSE(field->clearButton()->isVisible());

    QTest::keyClicks(edit(), "hk");
    // One signal for each typed letter, the last one carrying the whole text.
    ASSERT_EQ(texts.count(), 2);
    EXPECT_EQ(texts.last().at(0).toString(), "hk");
    EXPECT_TRUE(field->clearButton()->isVisible());
    QTest::keyClick(edit(), Qt::Key_Return);
    QTest::keyClick(edit(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(submitted.count(), 2);
    EXPECT_EQ(submitted.at(0).at(0).toString(), "hk");

    // The first Esc finds text and clears it without cancelling; the second finds the field empty
    // and cancels.
    QTest::keyClick(edit(), Qt::Key_Escape);
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(texts.last().at(0).toString(), "");
    EXPECT_FALSE(field->clearButton()->isVisible());
    EXPECT_EQ(cancelled.count(), 0);
    QTest::keyClick(edit(), Qt::Key_Escape);
    EXPECT_EQ(cancelled.count(), 1);
    // Gives a pop time to show itself before the page name is checked.
    settle(350ms);
    EXPECT_EQ(router->currentName(), "/search"); // neither Esc was a back attempt

    // Away from the field Esc is the back key again.
    field->clearFocus();
    // With the focus gone from the field, the key goes to another widget of the canvas or the
    // canvas itself, and the page is popped.
    pressEscape();
    ASSERT_TRUE(spinUntil([&] { return router->currentName() == "/home"; }, 2s));
    EXPECT_EQ(cancelled.count(), 1);
}

TEST_F(SearchFieldTest, ClearButtonEmptiesTheTextAndKeepsFocus) {
    QSignalSpy texts(field, &SearchField::textChanged);
    field->setText("tokyo");
    QTest::mouseClick(field->clearButton(), Qt::LeftButton);
    EXPECT_EQ(field->text(), "");
    // One signal from setText and one from the clearing click.
    ASSERT_EQ(texts.count(), 2);
    EXPECT_EQ(texts.last().at(0).toString(), "");
    EXPECT_FALSE(field->clearButton()->isVisible());
    // The click on the button must not take the focus, so typing can go on at once.
    EXPECT_TRUE(edit()->hasFocus());
}

} // namespace
