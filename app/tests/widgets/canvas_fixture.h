#pragma once

// A shown 375 x 766 canvas with a router, the overlay host over it and the back
// keys wired, as the window will hold them. Pages are buttons named after their
// route that count their clicks.

#include "widgets/back_handler.h"
#include "widgets/overlay_host.h"
#include "widgets/router.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace nuvora::test {

class CanvasFixture : public testing::Test {
public:
    void SetUp() override {
        clicks.clear();
        canvas = std::make_unique<QWidget>();
        canvas->resize(375, 766);
        auto* layout = new QVBoxLayout(canvas.get());
        layout->setContentsMargins(0, 0, 0, 0);
        router = new Router([this](const RouteSettings& settings) { return makePage(settings.name); });
        layout->addWidget(router);
        overlays = new OverlayHost(canvas.get());
        back = new BackHandler(canvas.get(), router, overlays);
        canvas->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
        detached(router->push("/home"));
    }
    void TearDown() override { canvas.reset(); }

    QPushButton* makePage(const QString& name) {
        auto* page = new QPushButton(name);
        page->setObjectName(name);
        QObject::connect(page, &QPushButton::clicked, [this, name] { ++clicks[name]; });
        return page;
    }

    // The widget a real click at `point` of the canvas lands on.
    QWidget* at(QPoint point) const {
        QWidget* target = canvas->childAt(point);
        return target ? target : canvas.get();
    }
    void click(QPoint point) const {
        QWidget* target = at(point);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(canvas.get(), point));
    }
    // The widget keys go to: the focused one in the canvas, else the canvas.
    QWidget* keyTarget() const {
        QWidget* focus = QApplication::focusWidget();
        return focus && canvas->isAncestorOf(focus) ? focus : canvas.get();
    }
    void pressEscape() const { QTest::keyClick(keyTarget(), Qt::Key_Escape); }
    // Lets transitions end (they last at most 500 ms).
    static void settle(std::chrono::milliseconds time = std::chrono::milliseconds(600)) { spin(time); }

    std::unique_ptr<QWidget> canvas;
    Router* router = nullptr;
    OverlayHost* overlays = nullptr;
    BackHandler* back = nullptr;
    QMap<QString, int> clicks;
};

} // namespace nuvora::test
