// Run by the run script's smoke test: writes a picture of one window of the
// current X display (by its id, as xdotool prints it) to a PNG file. With
// --check it also tells whether the picture is the client's window: the page
// background beside the canvas at (2, 400), a header (rows 0 to 39) of other
// colours, and at least two colours inside the canvas.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <QImage>
#include <QSet>

#include <cstdio>

namespace {

bool looksLikeTheClient(const QImage& picture) {
    constexpr QRgb background = 0xFFE8EDF4;
    if (picture.width() < 375 || picture.height() < 786 || picture.pixel(2, 400) != background)
        return false;
    bool headerDiffers = true;
    for (int y = 0; y < 40 && headerDiffers; y += 13)
        headerDiffers = picture.pixel(200, y) != background;
    QSet<QRgb> colours;
    for (int y = 60; y < 780; y += 3)
        for (int x = 20; x < 355; x += 3)
            colours.insert(picture.pixel(x, y));
    return headerDiffers && colours.size() >= 2;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    bool ok = false;
    const bool check = args.size() == 4 && args[3] == QLatin1String("--check");
    const WId id = args.size() == 3 || check ? WId(args[1].toULongLong(&ok, 0)) : 0;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!ok || !screen) {
        std::fprintf(stderr, "usage: nuvora_grab_window <window id> <out.png> [--check]\n");
        return 2;
    }
    const QPixmap picture = screen->grabWindow(id);
    if (picture.isNull() || !picture.save(args[2], "PNG")) {
        std::fprintf(stderr, "nuvora_grab_window: no picture of window %s\n", qPrintable(args[1]));
        return 1;
    }
    if (check && !looksLikeTheClient(picture.toImage().convertToFormat(QImage::Format_ARGB32))) {
        std::fprintf(stderr, "nuvora_grab_window: the picture is not the client's window\n");
        return 1;
    }
    return 0;
}
