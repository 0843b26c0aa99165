/*
 * Looks up the built-in images in the Qt resources by file name and hands them out as images,
 * scaled pixmaps or icons. The first request for a name loads the file into a cache by name, and
 * later ones are answered from that cache. A name that cannot be loaded is logged and gets a drawn
 * placeholder, so callers receive something visible in place of a null image. Pixmaps go through
 * the same cached lookup, while an icon whose file exists is built straight from its resource
 * path.
 */
#include "widgets/images.h"

#include "log/logger.h"

#include <QFile>
#include <QPainter>

#include <array>

namespace nuvora {

namespace {

// The array size is written out by hand and must grow with the list: a surplus name does not
// compile, but a size left too large fills the tail with null pointers that readers of
// imageNames() would meet.
constexpr std::array<const char*, 79> allNames{
    image::announcement,
    image::arrowDown,
    image::arrowRight,
    image::buyPackageLike,
    image::buyPackageSaveMoney,
    image::checkSelect,
    image::checkSelected,
    image::commonAvatar,
    image::commonBack,
    image::commonBind,
    image::commonChangeBlue,
    image::commonChangeGray,
    image::commonClear,
    image::commonCode,
    image::commonCollect,
    image::commonCollected,
    image::commonEmail,
    image::commonGoldSmall,
    image::commonGuide,
    image::commonInviteCode,
    image::commonMoreMiddleBlue,
    image::commonPassword,
    image::commonPhone,
    image::commonQuestion,
    image::commonSearchIcon,
    image::commonSpeedTest,
    image::dataRunningOut,
    image::emergencyDialogClose,
    image::emergencyDialogMinus,
    image::emergencyDialogPlus,
    image::homeCharge,
    image::homeProxyButtonBgBlue,
    image::homeProxyButtonBgGray,
    image::homeSwitchOff,
    image::homeSwitchOn,
    image::homeUserLogin,
    image::homeUserUnLogin,
    image::homeUserVipLogin,
    image::icHomeLlSmall,
    image::icHomeTimeSmall,
    image::icInfoEdit,
    image::icInfoSave,
    image::icLeft1,
    image::icLeft2,
    image::icLeft3,
    image::icLeft4,
    image::icLeft5,
    image::icLeft6,
    image::icLeft7,
    image::icLeft8,
    image::icNormalText,
    image::icNotice,
    image::icUserNormalTag,
    image::icUserVipTag,
    image::icVipC,
    image::icVipCardBg,
    image::icVipSmall,
    image::icVipTag,
    image::icVipText,
    image::icon,
    image::iconFrame,
    image::iconSuccess,
    image::logoIcon,
    image::navigationDrawer,
    image::navigationShare,
    image::startButtonBg,
    image::startButtonOnBg,
    image::tkArrowBack,
    image::tkChipDelete,
    image::tkClose,
    image::tkError,
    image::tkMaximize,
    image::tkMinimize,
    image::tkPin,
    image::tkPinOutline,
    image::tkRestore,
    image::tkSearch,
    image::vipAvatar,
    image::iconIco,
};

} // namespace

std::span<const char* const> imageNames() {
    // The span points into a constant with static storage, so callers may keep it.
    return allNames;
}

QString imageResourcePath(const QString& name) {
    return QStringLiteral(":/assets/images/") + name;
}

LocalImages::LocalImages(LogSink log)
    : _log(std::move(log)) {
    // From here on the sink can be called without a check.
    if (!_log) {
        _log = [](const QString& line) { logger().warning(line); };
    }
}

bool LocalImages::contains(const QString& name) const {
    // An empty name would give the path of the image folder itself, which can exist, so it is
    // ruled out first.
    return !name.isEmpty() && QFile::exists(imageResourcePath(name));
}

QImage LocalImages::image(const QString& name) {
    if (const auto it = _cache.constFind(name); it != _cache.constEnd()) {
        return *it;
    }
    QImage image;
    if (!name.isEmpty()) {
        image.load(imageResourcePath(name));
    }
    if (image.isNull()) {
        // Kept in the cache so the line is written once per name.
        _log(QStringLiteral("[Images] missing image: ") + name);
        image = placeholder();
    }
    // Placeholders are stored like real images, so a missing name does not try the resource again.
    _cache.insert(name, image);
    return image;
}

QPixmap LocalImages::pixmap(const QString& name, QSize size, qreal devicePixelRatio) {
    const QImage source = image(name);
    // Without a usable size the image comes back unscaled, and devicePixelRatio is not applied.
    if (!size.isValid() || size.isEmpty()) {
        return QPixmap::fromImage(source);
    }
    // Scales to device pixels, then tags the pixmap with the ratio so it is laid out in logical
    // ones. A 96x48 image asked for at 24x24 with ratio 2 is fitted into 48x48, becomes 48x24
    // pixels and shows as 24x12.
    QPixmap pixmap = QPixmap::fromImage(
        source.scaled(size * devicePixelRatio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon LocalImages::icon(const QString& name) {
    if (contains(name)) {
        return QIcon(imageResourcePath(name)); // every size of a multi-size file (icon.ico)
    }
    return QIcon(QPixmap::fromImage(image(name)));
}

QImage LocalImages::placeholder(QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(255, 0, 255, 60));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(255, 0, 255));
    // The stroke is a sixteenth of the width, but at least 1: the default 48 gives 3.
    pen.setWidthF(std::max(1.0, size.width() / 16.0));
    painter.setPen(pen);
    const QRectF box = QRectF(image.rect()).adjusted(1, 1, -1, -1);
    painter.drawRect(box);
    painter.drawLine(box.topLeft(), box.bottomRight());
    painter.drawLine(box.topRight(), box.bottomLeft());
    return image;
}

LocalImages& localImages() {
    static LocalImages* const images = new LocalImages; // never destroyed: widgets may outlive main's locals
    return *images;
}

} // namespace nuvora
