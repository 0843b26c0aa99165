#pragma once

// A built-in image (widgets/images.h) as a view: fitted into its box, tinted
// when asked, and clickable when given an action.

#include "widgets/network_image.h" // ImageFit, shared with the network images

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace nuvora {

class AppLocalImage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppLocalImage)

public:
    // `name` as in widgets/images.h, e.g. "common_back.png".
    explicit AppLocalImage(QString name, QWidget* parent = nullptr);

    void setFit(std::optional<ImageFit> fit);
    // Design units (w and h); an unset side follows the other by the image's
    // aspect, or the image's own size when both are unset.
    void setImageSize(std::optional<double> width, std::optional<double> height);
    // Every visible pixel takes this colour, its alpha kept.
    void setTint(std::optional<QColor> tint);
    // Makes the image clickable; empty: clicks pass to the parent.
    void setOnTap(std::function<void()> onTap);

    QString name() const { return _name; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The image's size in logical pixels when shown at its own size.
    QSizeF naturalSize() const;

    const QString _name;
    std::optional<ImageFit> _fit;
    std::optional<double> _width, _height;
    std::optional<QColor> _tint;
    std::function<void()> _onTap;
    bool _pressed = false;
};

} // namespace nuvora
