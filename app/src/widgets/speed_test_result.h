#pragma once

// The delay badge of a server node: "Testing", "Timeout" or the delay in ms
// on a tinted rounded box; nothing at all for a node never tested.

#include <QColor>
#include <QString>
#include <QWidget>

namespace nuvora {

class CompactText;

class SpeedTestResult final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SpeedTestResult)

public:
    // Delay codes besides a time in milliseconds.
    static constexpr int untested = -1;
    static constexpr int timeout = -2;
    static constexpr int testing = -3;

    static constexpr double textSize = 12;     // sp
    static constexpr double insetX = 6;        // w
    static constexpr double insetY = 2;        // h
    static constexpr double cornerRadius = 16; // r

    struct Look {
        QString text;
        QRgb textColor;
        QRgb background;
    };
    // What a delay shows; an empty text for `untested`.
    static Look lookOf(int delay);

    explicit SpeedTestResult(int delay, QWidget* parent = nullptr);

    int delay() const { return _delay; }
    // Null for an untested node.
    CompactText* label() const { return _label; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void place();

    const int _delay;
    const Look _look;
    CompactText* _label = nullptr;
};

} // namespace nuvora
