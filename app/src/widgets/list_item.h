#pragma once

#include <QMargins>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;

namespace nuvora {

// The row of the connection views: the caller's title (often a whole composed
// view), an optional subtitle under it and an optional trailing view, with no
// leading element. The content keeps at least 12 above and below, and the
// title is centred vertically against the trailing view. Only a row with a tap
// action reacts to the pointer (shade and click).
class ListItem final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ListItem)

public:
    static constexpr int minVerticalPadding = 12;
    static constexpr int standardTitleGap = 16;
    // The standard row heights (desktop density), inset excluded.
    static constexpr int oneLineHeight = 48;
    static constexpr int twoLineHeight = 64;

    struct Params {
        QWidget* title = nullptr; // taken, as are subtitle and trailing
        QWidget* subtitle = nullptr;
        QWidget* trailing = nullptr;
        QMargins contentPadding{16, 0, 16, 0};
        std::function<void()> onTap;
        std::optional<int> titleGap; // title to trailing; the standard gap when absent
        QString key;                 // the row's identity in its list
    };

    explicit ListItem(Params params, QWidget* parent = nullptr);

    QString key() const { return _key; }
    bool isInteractive() const { return bool(_onTap); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> _onTap;
    QString _key;
    bool _hovered = false;
    bool _pressed = false;
};

} // namespace nuvora
