#pragma once

#include <QAbstractButton>
#include <QColor>

class QVariantAnimation;

namespace nuvora {

// An on/off switch: a rounded track with a round thumb that slides to the
// right when on. Checkable by click and by Space when focused; disabled it is
// drawn at half opacity and ignores both.
class Toggle final : public QAbstractButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Toggle)

public:
    static constexpr QRgb offColor = 0xFFC9CED6;
    static constexpr QRgb thumbColor = 0xFFFFFFFF;
    // Track size in design units, and the thumb's travel time.
    static constexpr double trackWidth = 44;
    static constexpr double trackHeight = 24;
    static constexpr int slideTime = 150;

    explicit Toggle(QWidget* parent = nullptr);

    // The track colour when on (the brand blue by default).
    void setOnColor(QColor color);
    QColor onColor() const { return _onColor; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    // The whole widget takes the click, not only the track.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    void slideTo(bool on);

    QColor _onColor;
    QVariantAnimation* _slide;
    double _position = 0; // 0 off .. 1 on, where the thumb is drawn
};

} // namespace nuvora
