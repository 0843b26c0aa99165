// Build-time image renderer: each SVG becomes "<name>.png" at twice its
// declared size (the largest size the screens show it at, in design units),
// and "icon.svg" also becomes "icon.ico" with the tray and window sizes.
//
//   render_images <output folder> <svg files...>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgRenderer>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double renderScale = 2.0;
const int icoSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The whole view box is mapped onto the target rectangle, so a `size` with other proportions than
// the SVG gives a stretched picture.
QImage render(QSvgRenderer& svg, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage starts with undefined pixels; without this fill they would show wherever the
    // SVG paints nothing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    svg.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    // Painting must end before the image is handed out, as a painter may not stay active on it.
    painter.end();
    return image;
}

// Appends the value low byte first on any host, as the ICO and DIB fields are laid out.
void put16(QByteArray& out, quint16 v) {
    const quint16 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&le), 2);
}
void put32(QByteArray& out, quint32 v) {
    const quint32 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&le), 4);
}

// One icon entry: a 32-bit bottom-up DIB with an all-clear AND mask (sizes
// below 256, read by every Windows version), or PNG bytes for 256.
QByteArray icoEntry(const QImage& source) {
    if (source.width() >= 256) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        source.save(&buffer, "PNG");
        return png;
    }
    // The DIB stores straight alpha, while `render` answers premultiplied colour. Half-clear white
    // is held as 128,128,128 at alpha 128 and must become 255,255,255 again, or soft edges turn
    // dark.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    QByteArray out;
    // The header opens with its own length: three 32-bit fields, two 16-bit ones and six more
    // 32-bit ones make 12 + 4 + 24 = 40 bytes.
    put32(out, 40);
    put32(out, static_cast<quint32>(w));
    put32(out, static_cast<quint32>(h * 2)); // colour rows then mask rows
    put16(out, 1);
    put16(out, 32);
    put32(out, 0); // BI_RGB
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    // The positive height declared above means bottom-up, so the last row is written first.
    for (int y = h - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const char bgra[4] = {static_cast<char>(qBlue(line[x])), static_cast<char>(qGreen(line[x])),
                                  static_cast<char>(qRed(line[x])), static_cast<char>(qAlpha(line[x]))};
            out.append(bgra, 4);
        }
    }
    // One bit per pixel, each row padded to 32 bits: a width of 48 gives (48 + 31) / 32 = 2 words,
    // 8 bytes a row.
    const int maskStride = ((w + 31) / 32) * 4;
    out.append(QByteArray(maskStride * h, '\0'));
    return out;
}

// Encodes all the entries first, because the directory precedes the image data and has to state
// every length and offset.
bool writeIco(QSvgRenderer& svg, const QString& path) {
    std::vector<QByteArray> entries;
    for (const int size : icoSizes) {
        entries.push_back(icoEntry(render(svg, QSize(size, size))));
    }
    QByteArray out;
    put16(out, 0);
    put16(out, 1); // icon
    put16(out, static_cast<quint16>(entries.size()));
    // Image data starts after the 6-byte header and one 16-byte record per entry: 6 + 16 * 7 = 118
    // for the seven sizes.
    quint32 offset = 6 + 16 * static_cast<quint32>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const int size = icoSizes[i];
        // Width and height have one byte each, which 256 does not fit; the format reads 0 as 256.
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append('\0'); // no palette
        out.append('\0');
        put16(out, 1);  // planes
        put16(out, 32); // bits per pixel
        put32(out, static_cast<quint32>(entries[i].size()));
        put32(out, offset);
        offset += static_cast<quint32>(entries[i].size());
    }
    // Must keep the directory's order, since the offsets were summed in it.
    for (const auto& entry : entries) {
        out.append(entry);
    }
    // QSaveFile replaces the target only at `commit`, so a failed or short write leaves an earlier
    // icon in place.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size() && file.commit();
}

bool writePng(const QImage& image, const QString& path) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit();
}

} // namespace

int main(int argc, char** argv) {
    // Lets the tool run without a display. It has to be set before the application object picks
    // its platform; a value from the caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: render_images <output folder> <svg files...>\n");
        return 2;
    }
    const QDir out(args.at(1));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out.path()));
        return 1;
    }
    for (int i = 2; i < args.size(); ++i) {
        const QString svgPath = args.at(i);
        QSvgRenderer svg(svgPath);
        const QSizeF declared = svg.viewBoxF().size();
        if (!svg.isValid() || declared.isEmpty()) {
            std::fprintf(stderr, "invalid SVG: %s\n", qPrintable(svgPath));
            return 1;
        }
        // Drops just the last suffix: "a.b.svg" becomes "a.b". Inputs from different folders with
        // the same name write to the same PNG, and the later one stays.
        const QString name = QFileInfo(svgPath).completeBaseName();
        // Fractional sizes are rounded to whole pixels: a width of 24.3 gives 48.6, so 49.
        const QSize size(static_cast<int>(std::lround(declared.width() * renderScale)),
                         static_cast<int>(std::lround(declared.height() * renderScale)));
        if (!writePng(render(svg, size), out.filePath(name + QStringLiteral(".png")))) {
            std::fprintf(stderr, "cannot write %s.png\n", qPrintable(name));
            return 1;
        }
        if (name == QLatin1String("icon") && !writeIco(svg, out.filePath(QStringLiteral("icon.ico")))) {
            std::fprintf(stderr, "cannot write icon.ico\n");
            return 1;
        }
    }
    return 0;
}
