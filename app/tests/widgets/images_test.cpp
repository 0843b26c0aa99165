#include "widgets/images.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImageReader>
#include <QSet>

using namespace nuvora;

TEST(ImagesTest, EveryNameIsBuiltInAndDecodes) {
    QSet<QString> table;
    for (const char* name : imageNames()) {
        SCOPED_TRACE(name);
        table.insert(QString::fromLatin1(name));
        QImageReader reader(imageResourcePath(QString::fromLatin1(name)));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_TRUE(image.hasAlphaChannel());
        // Something is drawn: not a blank canvas (the connect button's halo is faint).
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; y += 2) {
            for (int x = 0; x < image.width() && !drawn; x += 2) {
                drawn = qAlpha(image.pixel(x, y)) > 40;
            }
        }
        EXPECT_TRUE(drawn);
    }
    // The table and what the build put in are the same set.
    const QStringList built = QDir(QStringLiteral(":/assets/images")).entryList(QDir::Files);
    EXPECT_EQ(QSet<QString>(built.begin(), built.end()), table);
    EXPECT_GT(table.size(), 60);
}

TEST(ImagesTest, RenderedAtTwiceTheLargestShownSize) {
    const std::pair<const char*, QSize> cases[] = {
        {image::commonBack, {48, 48}},      // 24 in the app bar
        {image::iconSuccess, {112, 112}},   // 56 in the success toast
        {image::homeSwitchOn, {568, 568}},  // 284 on the connect button
        {image::commonGoldSmall, {53, 48}}, // 26.3 by 24
        {image::startButtonBg, {750, 824}}, // 375 by 412
    };
    for (const auto& [name, size] : cases) {
        EXPECT_EQ(QImageReader(imageResourcePath(QString::fromLatin1(name))).size(), size) << name;
    }
}

TEST(ImagesTest, TrayIconFileHoldsEverySizeFrom16To256) {
    QImageReader reader(imageResourcePath(QString::fromLatin1(image::iconIco)));
    ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
    QList<int> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage frame = reader.read();
        ASSERT_FALSE(frame.isNull()) << i;
        EXPECT_EQ(frame.width(), frame.height());
        // The mark is in the middle and the corners stay clear.
        EXPECT_GT(qAlpha(frame.pixel(frame.width() / 2, frame.height() / 2)), 200) << frame.width();
        EXPECT_EQ(qAlpha(frame.pixel(0, 0)), 0) << frame.width();
        sizes << frame.width();
    }
    EXPECT_EQ(sizes, (QList<int>{16, 24, 32, 48, 64, 128, 256}));

    // The tray's icon offers every size, not a 16-px image scaled up.
    const QList<QSize> offered = LocalImages().icon(QString::fromLatin1(image::iconIco)).availableSizes();
    EXPECT_TRUE(offered.contains(QSize(16, 16)));
    EXPECT_TRUE(offered.contains(QSize(256, 256)));
}

TEST(ImagesTest, MissingNameGivesAPlaceholderAndLogsOnce) {
    QStringList lines;
    LocalImages images([&](const QString& line) { lines << line; });

    const QImage first = images.image(QStringLiteral("no_such_image.png"));
    const QImage again = images.image(QStringLiteral("no_such_image.png"));
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, LocalImages::placeholder());
    EXPECT_EQ(first.pixelColor(first.width() / 2, first.height() / 2).rgb(), QColor(255, 0, 255).rgb());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("no_such_image.png")));
    EXPECT_FALSE(images.contains(QStringLiteral("no_such_image.png")));

    // A real image logs nothing; a pixmap keeps its aspect inside the box.
    EXPECT_TRUE(images.contains(QString::fromLatin1(image::commonBack)));
    const QPixmap pixmap = images.pixmap(QString::fromLatin1(image::startButtonBg), QSize(100, 100), 2.0);
    EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(91, 100));
    EXPECT_EQ(lines.size(), 1);
}
