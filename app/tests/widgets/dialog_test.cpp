/*
 * Drives modal dialogs on a test canvas with simulated clicks and key presses and checks what they
 * answer. A test opens a dialog through CommonDialogHost or globalState() and holds the returned
 * task, waits until the box is visible, acts on it, and then runs the task to read the answer. An
 * empty optional stands for a dismissal, a value for a pressed button or a call to close(). Before
 * the page or another dialog is tried, the modal layers of overlays have to be empty.
 */
#include "canvas_fixture.h"

#include "state/global_state.h"
#include "widgets/dialog_host.h"

#include <QAbstractButton>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <optional>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

class DialogTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // The host works on overlays, so the base fixture is set up first. TearDown runs the other
        // way round and drops the host before the base.
        host = std::make_unique<CommonDialogHost>(overlays);
    }
    void TearDown() override {
        host.reset();
        CanvasFixture::TearDown();
    }
    // Waits until the dialog's box has come in and takes clicks.
    static void waitShown(QWidget* content) {
        // ASSERT_TRUE returns from this helper alone; the calling test goes on after a timeout.
        ASSERT_TRUE(spinUntil([content] { return content->isVisible(); }, 2s));
    }
    QAbstractButton* button(const QString& text) const {
        for (auto* b : canvas->findChildren<QAbstractButton*>()) {
            // The label must match exactly and hidden buttons are passed over. Null means that no
            // such button is showing.
            if (b->text() == text && b->isVisible())
                return b;
        }
        return nullptr;
    }

    std::unique_ptr<CommonDialogHost> host;
};

TEST_F(DialogTest, DismissingFollowsTheFlag) {
    struct Case {
        const char* name;
        bool dismissible;
        bool byEscape;
    };
    for (const Case c : {Case{"barrier, dismissible", true, false}, Case{"escape, dismissible", true, true},
                         Case{"barrier, fixed", false, false}, Case{"escape, fixed", false, true}}) {
        SCOPED_TRACE(c.name);
        // Gives this row a host of its own; the TearDown at the end of the loop body drops it
        // again.
        SetUp();
        auto* content = new QLabel("question");
        content->setFixedSize(220, 140);
        QCoro::Task<std::optional<QVariant>> answer = host->showWidget(content, c.dismissible);
        waitShown(content);
        click(content->mapTo(canvas.get(), content->rect().center())); // inside the box: never dismisses
        EXPECT_TRUE(content->isVisible());
        if (c.byEscape)
            pressEscape();
        else
            click({10, 10});
        // Leaves time for an unwanted dismissal to take effect, so that the check on the fixed
        // dialogs means something.
        settle(200ms);
        EXPECT_EQ(clicks["/home"], 0); // the barrier keeps clicks from the page
        if (c.dismissible) {
            EXPECT_EQ(runTask(std::move(answer), 5s), std::nullopt);
        } else {
            EXPECT_TRUE(content->isVisible());
            // A fixed dialog is still open here and its task unanswered, so the test closes it
            // itself; the 3 comes back as the answer.
            CommonDialogHost::close(content, 3);
            EXPECT_EQ(runTask(std::move(answer), 5s), std::optional<QVariant>(3));
        }
        // The answer can arrive before the layer is gone, and a click made in between might still
        // meet the barrier.
        ASSERT_TRUE(spinUntil([&] { return overlays->layers(OverlayLayer::Kind::modal).isEmpty(); }, 2s));
        settle(150ms);
        click({10, 10});
        EXPECT_EQ(clicks["/home"], 1); // the page takes clicks again once it is gone
        TearDown();
    }
}

TEST_F(DialogTest, BarrierDarkensWhatLiesBeneath) {
    auto* content = new QLabel("shade");
    content->setFixedSize(100, 100);
    const QColor before = canvas->grab().toImage().pixelColor(10, 10);
    QCoro::Task<std::optional<QVariant>> answer = host->showWidget(content);
    waitShown(content);
    const QColor after = canvas->grab().toImage().pixelColor(10, 10);
    // Black at alpha 107 over the (blurred, evenly coloured) page.
    const double keep = 1 - CommonDialogHost::barrierAlpha / 255.0;
    // With alpha 107, keep is 148 / 255 = 0.58, so a channel of 200 should drop to about 116. The
    // margin of 3 takes up rounding.
    EXPECT_NEAR(after.red(), before.red() * keep, 3);
    EXPECT_NEAR(after.green(), before.green() * keep, 3);
    pressEscape();
    EXPECT_EQ(runTask(std::move(answer), 5s), std::nullopt);
}

TEST_F(DialogTest, GlobalStateDialogsAnswerTheirActions) {
    globalState().setDialogHost(host.get());
    struct Case {
        const char* press; // a button label, or none for the barrier
        std::optional<bool> expected;
    };
    for (const Case c : {Case{"Confirm", true}, Case{"Cancel", false}, Case{nullptr, std::nullopt}}) {
        SCOPED_TRACE(c.press ? c.press : "barrier");
        QList<DialogTextPart> message{{"Switch now? ", false, std::nullopt}, {"Details", true, "primary"}};
        QCoro::Task<std::optional<bool>> answer = globalState().showMessage(message, "Switch");
        // The box has to exist as soon as showMessage() returns its task; the wait below is for
        // its visibility.
        QWidget* box = canvas->findChild<QScrollArea*>("dialogMessageBox");
        ASSERT_TRUE(box);
        ASSERT_TRUE(spinUntil([&] { return box->isVisible(); }, 2s));
        auto* title = canvas->findChild<QLabel*>("dialogTitle");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), "Switch");
        if (c.press) {
            QAbstractButton* target = button(c.press);
            ASSERT_TRUE(target);
            QTest::mouseClick(target, Qt::LeftButton);
        } else {
            click({5, 5});
        }
        EXPECT_EQ(runTask(std::move(answer), 5s), c.expected);
        // The next row looks up its box by the same object name, so this dialog has to be gone
        // first.
        ASSERT_TRUE(spinUntil([&] { return overlays->layers(OverlayLayer::Kind::modal).isEmpty(); }, 2s));
        settle(150ms);
    }
    // TearDown destroys the host, so globalState() has to let go of the pointer before that.
    globalState().setDialogHost(nullptr);
}

TEST_F(DialogTest, StayingActionsRunAndLongMessagesScroll) {
    int pressed = 0;
    DialogContent content;
    content.title = "Log";
    // Eighty lines need far more than the 200 px the box may take, which forces the scroll bar
    // into use.
    content.message = {{QString("line\n").repeated(80), false, std::nullopt}};
    content.actions.push_back(DialogAction::staying("Copy", [&pressed] { ++pressed; }));
    content.actions.push_back(DialogAction::closing("Close", "closed"));
    QCoro::Task<std::optional<QVariant>> answer = host->show(content);
    auto* box = canvas->findChild<QScrollArea*>("dialogMessageBox");
    ASSERT_TRUE(box);
    ASSERT_TRUE(spinUntil([&] { return box->isVisible(); }, 2s));
    EXPECT_EQ(box->width(), 300);
    EXPECT_EQ(box->height(), 200); // at most 200 high, the rest scrolls
    EXPECT_GT(box->verticalScrollBar()->maximum(), 0);

    QTest::mouseClick(button("Copy"), Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    EXPECT_TRUE(box->isVisible());
    QTest::mouseClick(button("Close"), Qt::LeftButton);
    // Only the closing action finishes the task, with the value it was given; "Copy" ran its
    // callback and left the box open.
    EXPECT_EQ(runTask(std::move(answer), 5s), std::optional<QVariant>("closed"));
}

} // namespace
