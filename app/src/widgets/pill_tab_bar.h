#pragma once

#include <QColor>
#include <QStringList>
#include <QWidget>

namespace nuvora {

// A row of fixed-width tabs in a rounded box, the selected one on a white
// pill. Selected by click, or by Left and Right when focused.
class PillTabBar final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PillTabBar)
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentChanged)

public:
    // Lengths in design units unless noted.
    struct Style {
        double boxHeight = 40;
        double boxRadius = 8;
        double tabWidth = 104;
        double tabHeight = 32;
        double indicatorRadius = 6;
        int inset = 4; // logical pixels, unscaled: between the box's edge and the tabs
        double fontSize = 16;
        int fontWeight = 600;
        QColor background = QColor::fromRgb(0xDB, 0xE3, 0xEF);
        QColor indicator = Qt::white;
        QColor selectedText = QColor::fromRgb(0x19, 0x8C, 0xF8);
        QColor text = QColor::fromRgb(0x79, 0x7C, 0x8F);
    };

    explicit PillTabBar(QStringList labels = {}, QWidget* parent = nullptr);

    // New labels; the selection stays where it is if it still exists, else the first tab.
    void setLabels(QStringList labels);
    QStringList labels() const { return _labels; }
    int count() const { return int(_labels.size()); }

    // -1 only without tabs.
    int currentIndex() const { return _current; }
    // Ignored outside 0..count()-1; no signal when it is the current one.
    void setCurrentIndex(int index);

    void setStyle(const Style& style);
    const Style& style() const { return _style; }

    // Where tab `index` and its indicator are drawn, in this widget's frame.
    QRect tabRect(int index) const;
    // The tab at `pos`, or -1.
    int tabAt(QPoint pos) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void currentChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void relayout();
    // The box, centred in the widget.
    QRect boxRect() const;

    QStringList _labels;
    int _current = -1;
    Style _style;
};

} // namespace nuvora
