#pragma once

// The pages' app bar: transparent, the back image at the leading edge, the
// title centred over the whole width and the actions at the trailing edge.

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

namespace nuvora {

class AppLocalImage;

class CommonAppBar final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonAppBar)

public:
    static constexpr double barHeight = 48;    // design units (h)
    static constexpr double leadingWidth = 56; // design units (w)
    static constexpr double backIconSize = 24; // design units (w)
    static constexpr double actionsInset = 8;  // design units (w), right of the actions

    // Takes the title and the actions. A click on the back image runs `onBack`
    // when given, else pops the page when the router holding the bar can pop.
    explicit CommonAppBar(QWidget* title = nullptr, QList<QWidget*> actions = {},
                          std::function<void()> onBack = {}, QWidget* parent = nullptr);

    QWidget* title() const { return _title; }
    AppLocalImage* backButton() const { return _back; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void back();
    void place();

    QWidget* _title;
    QList<QWidget*> _actions;
    const std::function<void()> _onBack;
    AppLocalImage* _back;
};

// The app bar's title text: 18 sp, weight 600, 0xFF191D30.
class CommonAppBarTitleText final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonAppBarTitleText)

public:
    static constexpr double textSize = 18;
    static constexpr int textWeight = 600;
    static constexpr QRgb textColor = 0xFF191D30;

    explicit CommonAppBarTitleText(QString title, QWidget* parent = nullptr);

    QString text() const { return _title; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    const QString _title;
};

} // namespace nuvora
