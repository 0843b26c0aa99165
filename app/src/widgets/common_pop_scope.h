#pragma once

#include "widgets/router.h"

#include <QWidget>

namespace nuvora {

// Holds one child and turns a back attempt on its page into a question: the
// page is never popped directly while the scope lives; the check is awaited
// and the page popped without a result only when it answers true, the scope is
// still shown and the page is still on top.
class CommonPopScope final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonPopScope)

public:
    // Takes `child` (may be null).
    CommonPopScope(QWidget* child, Router::PopCheck onPop, QWidget* parent = nullptr);

    QWidget* child() const { return _child; }

private:
    QWidget* _child;
};

} // namespace nuvora
