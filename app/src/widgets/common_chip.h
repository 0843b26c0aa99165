#pragma once

// A small rounded chip around a label. An action chip runs its action when
// pressed; a delete chip shows a delete mark at its end that runs it.

#include "enum/enums.h"
#include "widgets/theme.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace nuvora {

class CommonChip final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonChip)

public:
    static constexpr double chipHeight = 32; // logical pixels, the tap target shrunk to the chip
    static constexpr double labelInset = 4;  // left and right of the label, none above or below
    static constexpr double sideInset = 8;   // between the border and the label or the mark
    static constexpr double deleteSize = 18; // the delete mark's box
    static constexpr double cornerRadius = 8;

    CommonChip(QString label, std::function<void()> action, ChipType type,
               std::optional<TextStyle> labelStyle = std::nullopt, QWidget* parent = nullptr);

    QString label() const { return _label; }
    ChipType type() const { return _type; }
    // The delete mark's box in the chip's coordinates; empty for an action chip.
    QRect deleteRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    TextStyle style() const;

    const QString _label;
    const std::function<void()> _action;
    const ChipType _type;
    const std::optional<TextStyle> _labelStyle;
    bool _hovered = false;
    bool _pressed = false;
};

} // namespace nuvora
