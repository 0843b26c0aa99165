#include "widgets/common_pop_scope.h"

#include <QPointer>
#include <QVBoxLayout>

namespace nuvora {

namespace {

// A free coroutine (GCC 12: no capturing coroutine lambdas); the scope may go
// while the check runs.
QCoro::Task<bool> askScope(QPointer<CommonPopScope> scope, Router::PopCheck check) {
    bool answer = false;
    if (check) {
        QCoro::Task<bool> asked = check();
        answer = co_await std::move(asked);
    }
    co_return answer&& scope && scope->isVisible();
}

} // namespace

CommonPopScope::CommonPopScope(QWidget* child, Router::PopCheck onPop, QWidget* parent)
    : QWidget(parent)
    , _child(child) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (_child)
        layout->addWidget(_child);
    // Without a check the scope still keeps the page from being popped directly.
    Router::setPopCheck(this, [self = QPointer<CommonPopScope>(this), check = std::move(onPop)] {
        return askScope(self, check);
    });
}

} // namespace nuvora
