#pragma once

// Secondary content (a connection's detail, ...) opened as a page of its own
// over the current screen, and the frame such content uses.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>

namespace nuvora {

class CommonScaffold;

using ExtendBuilder = std::function<QWidget*(const QWidget* context)>;

// Calls `builder` once, at once, with `context`, and pushes what it builds
// through BaseNavigator::push; answers the value the page is closed with
// (empty when it is left by its back button).
QCoro::Task<QVariant> showExtend(const QWidget* context, const ExtendBuilder& builder);

// A CommonScaffold in the surface colour whose ready app bar holds the title
// as plain text (not centred), the actions and the automatic back button.
class AdaptiveSheetScaffold final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AdaptiveSheetScaffold)

public:
    // Takes `body` and the actions.
    AdaptiveSheetScaffold(QWidget* body, const QString& title, const QList<QWidget*>& actions = {},
                          QWidget* parent = nullptr);

    CommonScaffold* scaffold() const { return _scaffold; }

private:
    CommonScaffold* _scaffold;
};

} // namespace nuvora
