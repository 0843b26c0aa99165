/*
 * Pushes caller-built content as a page through BaseNavigator, and builds the frame such content
 * can use: a title label, actions and body gathered into parameters for one CommonScaffold.
 */
#include "widgets/show_extend.h"

#include "widgets/base_navigator.h"
#include "widgets/common_scaffold.h"
#include "widgets/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nuvora {

QCoro::Task<QVariant> showExtend(const QWidget* context, const ExtendBuilder& builder) {
    // Not a coroutine itself: the content exists and the push has happened by
    // the time the caller gets the task.
    QWidget* page = builder ? builder(context) : nullptr;
    // A missing builder and a null result both end in an empty QWidget, so push gets a widget in
    // either case.
    return BaseNavigator::push(context, page ? page : new QWidget);
}

AdaptiveSheetScaffold::AdaptiveSheetScaffold(QWidget* body, const QString& title,
                                             const QList<QWidget*>& actions, QWidget* parent)
    : QWidget(parent) {
    const QColor surface = QColor::fromRgba(theme::role::surface);
    auto* label = new QLabel(title);
    label->setFont(Theme::textTheme().titleLarge.font());
    CommonScaffold::Params params;
    params.appBar = new ScaffoldAppBar(nullptr, label, actions, surface);
    params.body = body;
    params.backgroundColor = surface;
    params.title = title;
    // The parameters are moved from here and must not be read afterwards. The layout has no
    // margins, so the scaffold covers this widget completely.
    _scaffold = new CommonScaffold(std::move(params), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_scaffold);
}

} // namespace nuvora
