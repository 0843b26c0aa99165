#pragma once

// Small text views: CompactText for one-line labels with a tight line height,
// NullStatus for the note shown in place of an empty list.

#include "widgets/theme.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;

namespace nuvora {

// A text whose line height is its font size (the given style may override it),
// cut to `maxLines` lines with the overflow mode on the last one.
class CompactText final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CompactText)

public:
    explicit CompactText(QString text, std::optional<TextStyle> style = std::nullopt,
                         QWidget* parent = nullptr);

    // Qt::ElideNone clips. Default: ElideRight.
    void setOverflow(Qt::TextElideMode overflow);
    // None: as many lines as the text needs (wrapped at the width).
    void setMaxLines(std::optional<int> lines);
    void setAlignment(Qt::Alignment alignment);

    QString text() const { return _text; }
    // The default body style with the line height 1.0 and the given style over it.
    TextStyle style() const;
    Qt::TextElideMode overflow() const { return _overflow; }
    std::optional<int> maxLines() const { return _maxLines; }
    Qt::Alignment alignment() const { return _alignment; }

    // Draws the text into `box` in `color`, as this view shows it.
    void drawText(QPainter& painter, const QRectF& box, const QColor& color) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    struct Line {
        QString text;
        double width;
    };
    QList<Line> lines(double width) const;

    const QString _text;
    const std::optional<TextStyle> _style;
    Qt::TextElideMode _overflow = Qt::ElideRight;
    std::optional<int> _maxLines;
    Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

// The label, centred, in the theme's medium title made bold.
class NullStatus final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NullStatus)

public:
    explicit NullStatus(const QString& label, QWidget* parent = nullptr);

    static TextStyle style();

private:
    void applyStyle();
};

} // namespace nuvora
