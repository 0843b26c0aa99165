/*
 * Opens overlay layers at one units scale, changes the scale while they are up, and checks that
 * their boxes grow by the same ratio and keep their place. A table gives each case a way to open
 * its layer, a way to measure it, and the edge or centre it holds to. The one test body walks that
 * table and builds and tears down the canvas for each row, so a layer does not reach the next
 * case. The scale is process-wide, hence its reset on both sides of a case.
 */
#include "canvas_fixture.h"

#include "widgets/bottom_sheet.h"
#include "widgets/dialog_host.h"
#include "widgets/panel_layer.h"
#include "widgets/side_drawer.h"
#include "widgets/toast.h"
#include "widgets/units.h"

#include <QScreen>
#include <QScrollArea>

#include <functional>
#include <optional>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

// Content measured in design units, re-measured when the units change, as the
// kit's own widgets are.
class DesignBox final : public QWidget {
public:
    DesignBox(double width, double height)
        : _width(width)
        , _height(height) {
        // With this as the context object, the connection ends with the box. updateGeometry makes
        // a parent layout ask sizeHint again; without it the layout would keep the size measured
        // at the old scale.
        connect(&units(), &Units::changed, this, [this] { updateGeometry(); });
    }
    QSize sizeHint() const override { return {units().px(_width), units().px(_height)}; }

private:
    double _width, _height;
};

class UnitsRelayoutTest : public CanvasFixture {
public:
    void SetUp() override {
        units().setScale(1.0);
        CanvasFixture::SetUp();
    }
    void TearDown() override {
        // The base tears down first, so that going back to 1.0 is not one more relayout of a layer
        // still open.
        CanvasFixture::TearDown();
        units().setScale(1.0);
    }

    PanelLayer* panelLayer() const { return dynamic_cast<PanelLayer*>(overlays->topModal()); }
    // What the screen shows (never a fresh render, which would hide a missed repaint):
    // the bounds of the dark pixels over the light page.
    QRect darkOnScreen() const {
        const QImage image = canvas->screen()->grabWindow(canvas->winId()).toImage();
        // Starts null, and uniting a null rectangle with a pixel gives just that pixel. A screen
        // without a dark pixel therefore returns an empty rectangle, which the test's first
        // assertion stops.
        QRect found;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 80)
                    found |= QRect(x, y, 1, 1);
        return found;
    }
};

enum class Anchor { centre, bottom, left };

TEST_F(UnitsRelayoutTest, OpenLayersFollowAScaleChange) {
    struct Case {
        const char* kind;
        std::function<void(UnitsRelayoutTest&)> open;
        std::function<QRect(UnitsRelayoutTest&)> measure; // in the canvas's frame
        Anchor anchor;
        int tolerance; // pixels lost to rounding (text extents round per line)
    };
    const std::vector<Case> cases{
        {"toast", [](UnitsRelayoutTest& f) { ToastHelper(f.overlays).toast("Copied to the clipboard"); },
         [](UnitsRelayoutTest& f) { return f.darkOnScreen(); }, Anchor::centre, 4},
        {"dialog",
         [](UnitsRelayoutTest& f) {
             auto* dialogs = new CommonDialogHost(f.overlays, f.canvas.get());
             DialogContent content;
             content.title = "Update";
             content.message = {DialogTextPart{"A new version is ready.", false, std::nullopt}};
             content.actions.push_back(DialogAction::closing("OK", 1));
             detached(dialogs->show(content));
         },
         [](UnitsRelayoutTest& f) {
             // The dialog's box is found through the parent of its message area. If the area is
             // missing, the empty rectangle fails the assertion on before instead of crashing
             // here.
             auto* message = f.canvas->findChild<QScrollArea*>("dialogMessageBox");
             return message ? message->parentWidget()->geometry() : QRect();
         },
         Anchor::centre, 4},
        {"sheet",
         [](UnitsRelayoutTest& f) { detached(BottomSheet::show(f.overlays, new DesignBox(375, 300))); },
         [](UnitsRelayoutTest& f) { return f.panelLayer()->panel()->geometry(); }, Anchor::bottom, 1},
        {"drawer",
         [](UnitsRelayoutTest& f) { detached(SideDrawer::open(f.overlays, new DesignBox(304, 766))); },
         [](UnitsRelayoutTest& f) { return f.panelLayer()->panel()->geometry(); }, Anchor::left, 1},
    };
    // Both small enough that a dialog's box is nowhere clamped to the canvas.
    constexpr double from = 0.6, to = 0.8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        SetUp();
        units().setScale(from);
        c.open(*this);
        settle(400ms); // entered, well before a toast's 2 s end
        const QRect before = c.measure(*this);
        ASSERT_FALSE(before.isEmpty());

        units().setScale(to);
        settle(100ms);
        const QRect after = c.measure(*this);
        // A sheet spans the canvas's width, a drawer its height; the rest scales.
        if (c.anchor == Anchor::bottom) {
            EXPECT_EQ(after.width(), canvas->width());
        } else {
            // The expected growth is 0.8 / 0.6, or 4/3. The drawer's 304 units are 182.4 px at 0.6
            // and 243.2 px at 0.8, so whole-pixel rounding on both sides needs the tolerance.
            EXPECT_NEAR(after.width(), before.width() * to / from, c.tolerance) << before.width();
        }
        if (c.anchor == Anchor::left) {
            EXPECT_EQ(after.height(), canvas->height());
        } else {
            EXPECT_NEAR(after.height(), before.height() * to / from, c.tolerance) << before.height();
        }
        switch (c.anchor) {
        case Anchor::centre:
            EXPECT_NEAR(after.center().x(), canvas->rect().center().x(), 1);
            EXPECT_NEAR(after.center().y(), canvas->rect().center().y(), 1);
            break;
        case Anchor::bottom:
            // QRect::bottom is top plus height minus 1 on both sides, so equal values mean neither
            // a gap nor an overhang.
            EXPECT_EQ(after.bottom(), canvas->rect().bottom());
            break;
        case Anchor::left:
            EXPECT_EQ(after.left(), 0);
            break;
        }
        TearDown();
    }
}

} // namespace
