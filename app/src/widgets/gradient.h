#pragma once

// The gradient parts of the kit: the page body with its tinted band, the
// gradient button and text painted through a gradient.

#include "widgets/theme.h"

#include <QLinearGradient>
#include <QList>
#include <QMarginsF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace nuvora {

class CompactText;

// Gradients here are in the painted box's own coordinates (0..1 on both axes).
// The brand gradient, left to right.
QLinearGradient brandGradient();
// `gradient` with every stop's alpha round(opacity x 255) when opacity < 1;
// unchanged at 1 or above.
QLinearGradient withOpacity(QLinearGradient gradient, double opacity);

enum class MainAxisAlignment { start, end, center, spaceBetween, spaceAround, spaceEvenly };
enum class CrossAxisAlignment { start, end, center, stretch };

// The page body: a 260 h band from 0xFFC5E3FF down to 0xFFE8EDF4 behind a
// vertical scroll view holding one column at least as tall as the viewport,
// so short content can be centred or spread and long content scrolls.
class GradientBody final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GradientBody)

public:
    static constexpr double bandHeight = 260; // design units (h)
    static constexpr QRgb bandTop = 0xFFC5E3FF;
    static constexpr QRgb bandBottom = 0xFFE8EDF4;

    // Takes the children. `inset` (design units) lies around the column inside
    // the scroll view, so a vertical inset adds that much scrollable room.
    explicit GradientBody(QList<QWidget*> children, QMarginsF inset = {},
                          MainAxisAlignment mainAxis = MainAxisAlignment::start,
                          CrossAxisAlignment crossAxis = CrossAxisAlignment::center,
                          QWidget* parent = nullptr);

    // The scroll view, for callers that drive or follow the scroll position.
    QScrollArea* scrollArea() const { return _scroll; }
    // The column holding the children.
    QWidget* column() const { return _column; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void applyInset();

    QScrollArea* _scroll;
    QWidget* _column;
    QVBoxLayout* _layout;
    const QMarginsF _inset;
};

// A text button on a gradient clipped to its corner radius. Without an action
// it is drawn at half opacity and ignores clicks.
class GradientButton final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GradientButton)

public:
    static constexpr double defaultRadius = 28; // design units (r)
    static constexpr int textWeight = 600;
    static constexpr double englishTextSize = 10; // sp
    static constexpr double otherTextSize = 14;   // sp
    static constexpr double disabledOpacity = 0.5;

    explicit GradientButton(QString text, std::function<void()> onTap = {},
                            QLinearGradient gradient = brandGradient(), QWidget* parent = nullptr);

    // Design units.
    void setRadius(double radius);
    // Merged over the default: white, weight 600, 10 sp in English else 14 sp.
    void setTextStyle(std::optional<TextStyle> style);
    // Design units; default 20 w left and right, 8 h above and below.
    void setInset(QMarginsF inset);
    // Below 1 the gradient's colours take the alpha; the text stays opaque.
    void setOpacity(double opacity);

    QString text() const { return _text; }
    bool hasAction() const { return bool(_onTap); }
    // The style the text is drawn in now.
    TextStyle textStyle() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void activate();

    const QString _text;
    const std::function<void()> _onTap;
    const QLinearGradient _gradient;
    double _radius = defaultRadius;
    std::optional<TextStyle> _style;
    QMarginsF _inset{20, 8, 20, 8};
    double _opacity = 1.0;
    bool _hovered = false;
    bool _pressed = false;
};

// The text of a CompactText painted through a gradient over the text's box:
// the glyphs show the gradient.
class GradientTextWrapper final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GradientTextWrapper)

public:
    // Takes `text` (kept hidden; its string, style, alignment, overflow and
    // line limit are used).
    GradientTextWrapper(CompactText* text, QLinearGradient gradient, QWidget* parent = nullptr);

    CompactText* text() const { return _text; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    CompactText* _text;
    const QLinearGradient _gradient;
};

} // namespace nuvora
