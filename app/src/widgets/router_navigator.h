#pragma once

#include "controller/shell.h"

#include <QPointer>

namespace nuvora {

class Router;

// The controller's navigator over a router: pushes by route name without
// waiting for the answer.
class RouterNavigator final : public Navigator {
public:
    explicit RouterNavigator(Router* router);

    bool canPop() const override;
    void popUntilFirst() override;
    void push(const QString& route) override;

private:
    QPointer<Router> _router;
};

} // namespace nuvora
