#pragma once

// The common alert dialog: a title, the caller's content and a row of actions
// on a rounded box. Title and content scroll together when taller than the
// room the dialog is given; the actions stay in view. Shown through
// CommonDialogHost::showWidget; an action ends it with CommonDialogHost::close.

#include "widgets/theme.h"

#include <QColor>
#include <QList>
#include <QMarginsF>
#include <QString>
#include <QWidget>

#include <memory>

#include <optional>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace nuvora {

class CommonDialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonDialog)

public:
    // The dialog's default shape and look, in logical pixels.
    static constexpr double defaultRadius = 28;
    static constexpr QRgb defaultBackground = theme::role::surfaceContainerHigh;
    static constexpr double minWidth = 280;
    static constexpr double maxWidth = 560;

    // Takes the content and the actions.
    explicit CommonDialog(QString title, QWidget* content = nullptr, QList<QWidget*> actions = {},
                          QWidget* parent = nullptr);
    ~CommonDialog() override;

    // Merged over the theme's small headline.
    void setTitleStyle(std::optional<TextStyle> style);
    void setTitleAlignment(Qt::Alignment alignment);
    // Logical pixels around the content; default 24 at the sides and bottom, 16 above.
    void setContentInset(QMarginsF inset);
    void setBackground(std::optional<QColor> color);
    // Every corner rounded by `radius` (logical pixels); none: the default shape.
    void setRadius(std::optional<double> radius);
    // The actions' place in their row (left, centre, right, or spread with Qt::AlignJustify).
    void setActionsAlignment(Qt::Alignment alignment);

    QString title() const { return _titleText; }
    QScrollArea* body() const { return _scroll; }
    // The corner radius painted now.
    double radius() const { return _radius.value_or(defaultRadius); }
    QColor background() const { return _background.value_or(QColor::fromRgba(defaultBackground)); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void applyTitleStyle();
    void layoutActions();

    const QString _titleText;
    QScrollArea* _scroll;
    QLabel* _title;
    QWidget* _content;
    QVBoxLayout* _bodyLayout = nullptr;
    QVBoxLayout* _contentBox = nullptr;
    QHBoxLayout* _actionsRow;
    std::unique_ptr<QHBoxLayout> _unplacedActionsRow;
    QList<QWidget*> _actions;
    std::optional<TextStyle> _titleStyle;
    std::optional<QColor> _background;
    std::optional<double> _radius;
    Qt::Alignment _actionsAlignment = Qt::AlignRight;
};

} // namespace nuvora
