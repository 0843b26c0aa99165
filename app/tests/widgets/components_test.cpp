// The shared components driven by real clicks under the offscreen platform.

#include "canvas_fixture.h"

#include "l10n/app_localizations.h"
#include "widgets/app_local_image.h"
#include "widgets/common_app_bar.h"
#include "widgets/common_chip.h"
#include "widgets/common_dialog.h"
#include "widgets/dialog_host.h"
#include "widgets/gradient.h"
#include "widgets/images.h"
#include "widgets/spinner.h"
#include "widgets/texts.h"
#include "widgets/units.h"

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <memory>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

// A shown top-level holding `widget` at `size`.
std::unique_ptr<QWidget> shownIn(QWidget* widget, QSize size) {
    // The host becomes the widget's parent and deletes it, so callers keep the returned pointer
    // for as long as they use the widget.
    auto host = std::make_unique<QWidget>();
    widget->setParent(host.get());
    host->resize(size);
    widget->setGeometry(QRect(QPoint(), size));
    host->show();
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // this function has one to return.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    return host;
}

TEST(GradientButtonTest, ClicksRunTheActionOnlyWhenThereIsOne) {
    for (const bool withAction : {true, false}) {
        SCOPED_TRACE(withAction ? "with action" : "without action");
        int runs = 0, signalled = 0;
        // The second form passes no action at all; the signal is counted separately because it too
        // must stay silent then.
        auto* button = withAction ? new GradientButton("Go", [&runs] { ++runs; }) : new GradientButton("Go");
        QObject::connect(button, &GradientButton::clicked, [&signalled] { ++signalled; });
        auto host = shownIn(button, QSize(160, 40));
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(80, 20));
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        // Two runs: one from the mouse click and one from the Space key, which needs the focus set
        // above.
        EXPECT_EQ(runs, withAction ? 2 : 0);
        EXPECT_EQ(signalled, withAction ? 2 : 0);
    }
}

TEST(GradientButtonTest, TextSizeFollowsTheLocale) {
    struct Case {
        const char* tag;
        double size;
    };
    // en-GB shows that the size goes by language and not by the exact tag: both English tags give
    // 10, the others 14.
    for (const Case c :
         {Case{"en", 10}, Case{"en-GB", 10}, Case{"zh-CN", 14}, Case{"ja", 14}, Case{"ru", 14}}) {
        SCOPED_TRACE(c.tag);
        AppLocalizations::load(LocaleValue::fromTag(c.tag));
        const GradientButton plain("Go", [] {});
        EXPECT_EQ(plain.textStyle().size, c.size);
        EXPECT_EQ(plain.textStyle().weight, 600);
        GradientButton styled("Go", [] {});
        // Only the weight is set here. The members left empty must fall back to the button's own
        // values, the locale's size and white, instead of wiping them.
        styled.setTextStyle(TextStyle{.size = std::nullopt,
                                      .weight = 400,
                                      .color = std::nullopt,
                                      .height = std::nullopt,
                                      .letterSpacing = std::nullopt});
        EXPECT_EQ(styled.textStyle().size, c.size) << "a style without a size keeps the locale's";
        EXPECT_EQ(styled.textStyle().weight, 400);
        EXPECT_EQ(styled.textStyle().color, QColor(Qt::white));
    }
    // The loaded language is global and outlives this test, so English is put back for the ones
    // that follow.
    AppLocalizations::load(LocaleValue::fromTag("en"));
}

TEST(GradientOpacityTest, StopsTakeTheRoundedAlpha) {
    struct Case {
        double opacity;
        int alpha;
    };
    // Alpha is opacity times 255, rounded: 0.5 gives 127.5 and so 128, 0.3 gives 76.5 and so 77.
    // An opacity above 1 is held at 255.
    for (const Case c : {Case{0.5, 128}, Case{0.3, 77}, Case{0.0, 0}, Case{1.0, 255}, Case{1.5, 255}}) {
        SCOPED_TRACE(c.opacity);
        const QLinearGradient out = withOpacity(brandGradient(), c.opacity);
        ASSERT_EQ(out.stops().size(), 2);
        for (const QGradientStop& stop : out.stops())
            EXPECT_EQ(stop.second.alpha(), c.alpha);
        // rgb() leaves the alpha out, so this compares the colour alone; the gradient's line must
        // also stay where it was.
        EXPECT_EQ(out.stops()[0].second.rgb(), QColor::fromRgba(theme::gradientStart).rgb());
        EXPECT_EQ(out.start(), brandGradient().start());
        EXPECT_EQ(out.finalStop(), brandGradient().finalStop());
    }
}

TEST(GradientBodyTest, ColumnFillsTheViewportAndTheInsetScrolls) {
    struct Case {
        const char* name;
        int childHeight;
        int insetY; // design units above and below
    };
    for (const Case c :
         {Case{"short", 100, 0}, Case{"short, inset", 100, 30}, Case{"long, inset", 2000, 30}}) {
        SCOPED_TRACE(c.name);
        auto* child = new QWidget;
        child->setFixedSize(50, c.childHeight);
        auto* body =
            new GradientBody({child}, QMarginsF(10, c.insetY, 10, c.insetY), MainAxisAlignment::center);
        auto host = shownIn(body, QSize(375, 766));
        QScrollBar* bar = body->scrollArea()->verticalScrollBar();
        const int viewport = body->scrollArea()->viewport()->height();
        // The inset counts above and below: the long case needs 2000 + 2 * 30 = 2060 px, so a 766
        // px viewport leaves 1294 to scroll. The short ones need 100 and 160, and the column is
        // stretched to the viewport with nothing to scroll.
        const int needed = c.childHeight + 2 * c.insetY;
        EXPECT_EQ(body->column()->height(), std::max(viewport, needed));
        EXPECT_EQ(bar->maximum(), std::max(0, needed - viewport));
        if (needed <= viewport) {
            // One pixel of slack, since integer centres round down: a 100 px child at y 333 has
            // its centre at 382, while half of 766 is 383.
            EXPECT_NEAR(child->geometry().center().y(), viewport / 2, 1) << "centred on the page";
        } else {
            // With no room to spare, centring has no effect and the child starts right below the
            // top inset.
            EXPECT_EQ(child->y(), c.insetY);
        }
    }
}

class AppBarTest : public CanvasFixture {
protected:
    // Puts a bar on the page that is current at the time of the call. The bar is that page's child
    // and goes with it, so a test that changes pages needs a new one.
    CommonAppBar* barOnTop(std::function<void()> onBack = {}) {
        auto* bar =
            new CommonAppBar(new CommonAppBarTitleText("Page"), {}, std::move(onBack), router->currentPage());
        // The page is a plain button without a layout, so the bar has to be sized, shown and
        // raised by hand.
        bar->setGeometry(0, 0, 375, bar->sizeHint().height());
        bar->show();
        bar->raise();
        return bar;
    }
    void tapBack(CommonAppBar* bar) {
        AppLocalImage* back = bar->backButton();
        QTest::mouseClick(back, Qt::LeftButton, {}, back->rect().center());
        // Waits out the page transition a pop may start, so the caller can check the router
        // straight away.
        settle();
    }
};

TEST_F(AppBarTest, BackPopsOnlyWhenThereIsAPageBelow) {
    settle();
    tapBack(barOnTop());
    EXPECT_EQ(router->depth(), 1) << "the first page stays";
    EXPECT_EQ(router->currentName(), "/home");

    detached(router->push("/second"));
    settle();
    ASSERT_EQ(router->depth(), 2);
    // A second bar is made because the first one belongs to the home page, now covered by /second.
    tapBack(barOnTop());
    EXPECT_EQ(router->depth(), 1);
    EXPECT_EQ(router->currentName(), "/home");
}

// The page below would allow a pop, so an unchanged depth of 2 proves that the callback runs in
// its place and not in addition.
TEST_F(AppBarTest, OnBackReplacesThePop) {
    detached(router->push("/second"));
    settle();
    int backs = 0;
    tapBack(barOnTop([&backs] { ++backs; }));
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(router->depth(), 2);
}

TEST(CommonChipTest, WhereAClickRunsTheAction) {
    struct Case {
        const char* name;
        ChipType type;
        bool onMark; // else on the label
        int runs;
    };
    for (const Case c :
         {Case{"action, label", ChipType::action, false, 1}, Case{"delete, mark", ChipType::delete_, true, 1},
          Case{"delete, label", ChipType::delete_, false, 0}}) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        auto* chip = new CommonChip(
            "keyword", [&runs] { ++runs; }, c.type);
        auto host = shownIn(chip, chip->sizeHint());
        // The mark's centre comes from the chip itself; 14 px from the left edge at half height
        // falls on the label.
        const QPoint at = c.onMark ? chip->deleteRect().center() : QPoint(14, chip->height() / 2);
        QTest::mouseClick(chip, Qt::LeftButton, {}, at);
        EXPECT_EQ(runs, c.runs);
    }
}

TEST(AppLocalImageTest, ClickableOnlyWithAnAction) {
    for (const bool withAction : {true, false}) {
        SCOPED_TRACE(withAction ? "with action" : "without action");
        int taps = 0, beneath = 0;
        auto* page = new QPushButton;
        QObject::connect(page, &QPushButton::clicked, [&beneath] { ++beneath; });
        auto host = shownIn(page, QSize(100, 100));
        auto* image = new AppLocalImage(image::commonBack, page);
        image->setImageSize(40, 40);
        if (withAction)
            image->setOnTap([&taps] { ++taps; });
        // A 40 px image at 30, 30 has its centre at 50, 50, the point clicked below.
        image->setGeometry(QRect(QPoint(30, 30), image->sizeHint()));
        image->show();
        // childAt finds the widget under the point that accepts the mouse, and null means that
        // just the page is there. The click is then sent in that widget's own coordinates.
        QWidget* target = page->childAt(50, 50);
        target = target ? target : page;
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(page, QPoint(50, 50)));
        EXPECT_EQ(taps, withAction ? 1 : 0);
        EXPECT_EQ(beneath, withAction ? 0 : 1) << "without an action the click reaches what lies beneath";
    }
}

class CommonDialogTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        host = std::make_unique<CommonDialogHost>(overlays);
    }
    void TearDown() override {
        // The dialog host was given the overlay host, which is a child of the canvas, so it has to
        // go before the canvas does.
        host.reset();
        CanvasFixture::TearDown();
    }
    std::unique_ptr<CommonDialogHost> host;
};

TEST_F(CommonDialogTest, TallBodyScrollsAndAnActionAnswers) {
    auto* content = new QWidget;
    // Far taller than the 766 px canvas, so the dialog cannot fit unless its body scrolls.
    content->setMinimumSize(200, 2000);
    auto* ok = new QPushButton("OK");
    auto* dialog = new CommonDialog("A long read", content, {ok});
    // The button closes the dialog it sits in and passes 7, which comes back as the result of the
    // task awaited at the end.
    QObject::connect(ok, &QPushButton::clicked, dialog, [ok] { CommonDialogHost::close(ok, 7); });
    // The task is kept and not awaited yet, because it completes only when the dialog closes; the
    // loop is spun instead until the dialog shows.
    QCoro::Task<std::optional<QVariant>> answer = host->showWidget(dialog, false);
    ASSERT_TRUE(spinUntil([dialog] { return dialog->isVisible(); }, 2s));
    settle(300ms);
    EXPECT_LE(dialog->height(), canvas->height());
    QScrollBar* bar = dialog->body()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0) << "the body scrolls";
    EXPECT_TRUE(ok->isVisible());
    // The button's bottom right corner, in the dialog's coordinates, must lie inside the dialog:
    // the actions do not scroll away with the body.
    EXPECT_TRUE(dialog->rect().contains(ok->mapTo(dialog, ok->rect().bottomRight())))
        << "actions stay in view";
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(runTask(std::move(answer), 5s), std::optional<QVariant>(7));
}

TEST(SpinnerTest, TurnsOnlyWhileVisibleAndIndeterminate) {
    auto* spinner = new Spinner(20, 2);
    EXPECT_FALSE(spinner->isAnimating());
    auto host = shownIn(spinner, QSize(20, 20));
    EXPECT_TRUE(spinner->isAnimating());
    spinner->hide();
    EXPECT_FALSE(spinner->isAnimating());
    spinner->show();
    EXPECT_TRUE(spinner->isAnimating());
    // Progress is held at 1.0 at most. Having a value at all stops the animation, and clearing it
    // starts the ring again as the spinner is still visible.
    spinner->setProgress(1.7);
    EXPECT_EQ(spinner->progress(), 1.0);
    EXPECT_FALSE(spinner->isAnimating()) << "a determinate ring stands still";
    spinner->setProgress(std::nullopt);
    EXPECT_TRUE(spinner->isAnimating());
}

TEST(CompactTextTest, LineLimitAndTightLines) {
    struct Case {
        const char* name;
        std::optional<int> maxLines;
        // -1 stands for no fixed count; that case just has to be taller than three lines.
        int lines;
    };
    const QString text = "one two three four five six seven eight nine ten eleven twelve";
    for (const Case c :
         {Case{"one line", 1, 1}, Case{"two lines", 2, 2}, Case{"no limit", std::nullopt, -1}}) {
        SCOPED_TRACE(c.name);
        CompactText label(text);
        label.setMaxLines(c.maxLines);
        const int line = int(std::lround(units().sp(14)));
        // 60 px is too narrow for the twelve words, so the text wraps. A limited label is exactly
        // its line count times the rounded font size, with no extra space between lines.
        const int height = label.heightForWidth(60);
        if (c.lines > 0) {
            EXPECT_EQ(height, c.lines * line);
        } else {
            EXPECT_GT(height, 3 * line);
        }
    }
}

TEST(ComponentScaleTest, ComponentsFollowAScaleChange) {
    CommonLoading loading;
    CommonAppBar bar(new CommonAppBarTitleText("Title"));
    // Both components exist before the change, so they must pick up the new scale by themselves:
    // the spinner goes from 20 to 40.
    units().setScale(2.0);
    EXPECT_EQ(loading.spinner()->sizeHint(), QSize(40, 40));
    EXPECT_EQ(bar.sizeHint().height(), 96);
    // Puts the shared scale back for later tests, and checks that the components also follow it
    // down.
    units().setScale(1.0);
    EXPECT_EQ(loading.spinner()->sizeHint(), QSize(20, 20));
}

} // namespace
