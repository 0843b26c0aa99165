/*
 * Ties the controller's back block to the life of a widget: the first show schedules backBlock for
 * after the next paint, and the destructor calls unBackBlock. Both look the controller up when
 * they run and do nothing if there is none.
 */
#include "widgets/system_back_block.h"

#include "controller/app_controller.h"
#include "widgets/after_next_paint.h"
#include "widgets/ui_context.h"

#include <QVBoxLayout>

namespace nuvora {

SystemBackBlock::SystemBackBlock(QWidget* child, QWidget* parent)
    : QWidget(parent)
    , _child(child) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (_child)
        layout->addWidget(_child);
}

SystemBackBlock::~SystemBackBlock() {
    if (AppController* controller = uiContext().controller)
        controller->unBackBlock();
}

void SystemBackBlock::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show arms the block; hiding and showing again does not set it anew.
    if (_armed)
        return;
    _armed = true;
    // Drawn as soon as any part of it is: its opaque descendants may cover it.
    QList<QWidget*> parts = findChildren<QWidget*>();
    parts.prepend(this);
    afterNextPaint(parts, [] {
        if (AppController* controller = uiContext().controller)
            controller->backBlock();
    });
}

} // namespace nuvora
