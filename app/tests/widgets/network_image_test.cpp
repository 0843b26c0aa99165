/*
 * Loads pictures the whole way: a widget asks the cache, the cache's callback calls
 * Network::getImageBytes, and a server on loopback answers. The result is either a fitted picture
 * or an error view. Loading is asynchronous, so the tests turn the event loop until the phase
 * leaves loading before they look at pixels or views. The last test needs none of this and checks
 * the rectangles from fittedRects directly.
 */
#include "widgets/network_image.h"

#include "network/network_instance.h"
#include "widgets/image_cache.h"
#include "widgets/units.h"

#include "support/loopback_http.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QThreadPool>

#include <memory>
#include <vector>

using namespace nuvora;
using namespace nuvora::test;

namespace {

// Left red, right blue: shows which part of the image a fit keeps.
QByteArray twoColourPng(QSize size) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    // The painter is a temporary that ends with this statement, so painting is finished before the
    // image is saved.
    QPainter(&image).fillRect(QRect(0, 0, size.width() / 2, size.height()), Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Renders the widget afresh. The point is used as an image pixel without scaling, so it equals a
// widget coordinate at a device pixel ratio of 1.
QColor pixelOf(QWidget& widget, QPoint point) {
    return widget.grab().toImage().pixelColor(point);
}

// True means loading ended, whether in shown or failed, so callers check the phase next. False
// means it was still loading after 5 seconds.
bool settle(NetworkImageWidget& widget) {
    return spinUntil([&] { return widget.phase() != NetworkImageWidget::Phase::loading; }, 5s);
}

} // namespace

// Widgets over a real cache, the real account transport and a loopback server.
class NetworkImageTest : public testing::Test {
protected:
    NetworkImageTest()
        : network(Network::Settings{}, InterceptorContext{})
        , cache(TempEnv::current()->root() + QStringLiteral("/cache/images"), clock,
                [this](QString url) { return network.getImageBytes(std::move(url)); }) {}
    // The scale is shared by the whole process and one test sets it to 1.5, so it is put back for
    // the next.
    ~NetworkImageTest() override { units().setScale(1.0); }

    QString url(const QString& path) const { return server.url(path).toString(); }

    LoopbackHttpServer server;
    ManualClock clock;
    Network network;
    // Declared after clock and network because its constructor is given the clock and its callback
    // uses the network. Members are destroyed in reverse order, so the cache goes before both.
    ImageCacheManager cache;
};

TEST_F(NetworkImageTest, ShowsTheDownloadedPngWithTheFitAndReportsOneWholeChunk) {
    const QByteArray png = twoColourPng({40, 20});
    server.answer("/banner.png", {200, png});
    std::vector<ImageLoadProgress> reports;
    NetworkImageWidget cover(
        url(QStringLiteral("/banner.png")), 20, 20, ImageFit::cover,
        [&reports](QWidget*, QWidget* child, ImageLoadProgress progress) {
            // Recording the report and handing the child back unchanged leaves the widget's own
            // view in place.
            reports.push_back(progress);
            return child;
        },
        [](QWidget*, const QString& error) { return new QLabel(error); }, nullptr, &cache);
    cover.show();
    ASSERT_TRUE(settle(cover));
    ASSERT_EQ(cover.phase(), NetworkImageWidget::Phase::shown) << cover.errorText().toStdString();
    EXPECT_TRUE(QFileInfo::exists(cache.folder() + QLatin1Char('/') +
                                  ImageCacheManager::fileNameOf(url(QStringLiteral("/banner.png")))));
    // An ASSERT, since the next lines read the first report and must not run on an empty vector.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].received, png.size());
    EXPECT_EQ(reports[0].total, png.size());
    EXPECT_EQ(cover.size(), QSize(20, 20));
    // Cover keeps the middle square: red left of centre, blue right of it.
    EXPECT_EQ(pixelOf(cover, {5, 10}), QColor(Qt::red));
    // The 40 by 20 picture is cropped to x 10 to 30 at full size, so the colours meet at widget x
    // 10. Point 5 is source x 15, red; point 15 is source x 25, blue.
    EXPECT_EQ(pixelOf(cover, {15, 10}), QColor(Qt::blue));

    // Held in memory now: drawn at once, no progress. Contain leaves bands
    // above and below.
    reports.clear();
    NetworkImageWidget contain(
        url(QStringLiteral("/banner.png")), 20, 20, ImageFit::contain,
        [&reports](QWidget*, QWidget* child, ImageLoadProgress progress) {
            reports.push_back(progress);
            return child;
        },
        {}, nullptr, &cache);
    // Read straight after construction, with no settle: a picture held in memory is shown without
    // a turn of the event loop.
    EXPECT_EQ(contain.phase(), NetworkImageWidget::Phase::shown);
    contain.show();
    EXPECT_EQ(pixelOf(contain, {2, 10}), QColor(Qt::red));
    // 40 by 20 shrinks to 20 by 10 and covers y 5 to 15, so y 10 is in the picture and y 2 is in
    // the upper band.
    EXPECT_NE(pixelOf(contain, {2, 2}), QColor(Qt::red));
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(NetworkImageTest, AnEmptyOrBrokenUrlShowsTheErrorViewAndNothingIsStored) {
    // The status is 200, so the failure has to come from decoding the body and not from the HTTP
    // answer.
    server.answer("/broken.png", {200, "<html>not an image</html>"});
    for (const QString& address : {QString(), url(QStringLiteral("/broken.png"))}) {
        SCOPED_TRACE(address.toStdString());
        NetworkImageWidget image(
            address, 30, 30, std::nullopt, {},
            [](QWidget* context, const QString& error) {
                auto* view = new QLabel(error);
                view->setObjectName(QStringLiteral("error"));
                EXPECT_NE(context, nullptr);
                return view;
            },
            nullptr, &cache);
        ASSERT_TRUE(settle(image));
        EXPECT_EQ(image.phase(), NetworkImageWidget::Phase::failed);
        ASSERT_NE(image.shownView(), nullptr);
        EXPECT_EQ(image.shownView()->objectName(), QStringLiteral("error"));
        // The builder made its label without a parent; the widget has to adopt it, which also ties
        // the label's lifetime to the widget.
        EXPECT_EQ(image.shownView()->parentWidget(), &image);
    }
    EXPECT_EQ(server.requests().size(), 1); // the empty one made none
    // Bytes that do not decode must not be kept, or the next showing would get the same broken
    // picture from the cache.
    EXPECT_EQ(cache.count(), 0);
    EXPECT_TRUE(QDir(cache.folder()).entryList({QStringLiteral("*.jpg")}, QDir::Files).isEmpty());
}

TEST_F(NetworkImageTest, AWidgetClosedBeforeItsImageArrivesIsLeftAlone) {
    server.answer("/slow.png", {200, twoColourPng({4, 4}), {}, 200ms});
    auto widget = std::make_unique<NetworkImageWidget>(url(QStringLiteral("/slow.png")), 10, 10,
                                                       ImageFit::fill, NetworkImageWidget::ProgressBuilder{},
                                                       NetworkImageWidget::ErrorBuilder{}, nullptr, &cache);
    // Waiting for the request to reach the server makes sure the widget is destroyed during its
    // load and not before the load began.
    ASSERT_TRUE(spinUntil([&] { return server.got("/slow.png"); }, 5s));
    widget.reset();
    // The download still lands in the cache for the next showing.
    ASSERT_TRUE(spinUntil([&] { return cache.contains(url(QStringLiteral("/slow.png"))); }, 5s));
    // The widget's own load resumes, decodes and finds it gone.
    QThreadPool::globalInstance()->waitForDone(5000);
    // Waiting for the pool ends the worker jobs; what they post back to this thread runs when the
    // event loop turns.
    spin(50ms);
}

TEST_F(NetworkImageTest, FlagIs32RadiusUnitsCoveredAndRound) {
    units().setScale(1.5);
    // Without a diameter the flag takes 32 radius units, which is 32 * 1.5 = 48 pixels here.
    NetworkRoundFlag plain(QString(), std::nullopt, nullptr, &cache);
    EXPECT_EQ(plain.size(), QSize(48, 48));
    EXPECT_DOUBLE_EQ(plain.diameter(), units().r(32));
    // No icon: a white disc of the same diameter.
    plain.show();
    ASSERT_TRUE(settle(plain));
    ASSERT_EQ(plain.phase(), NetworkImageWidget::Phase::failed);
    ASSERT_NE(plain.shownView(), nullptr);
    EXPECT_EQ(plain.shownView()->size(), QSize(48, 48));
    const QImage disc = plain.grab().toImage();
    EXPECT_EQ(disc.pixelColor(24, 24), QColor(Qt::white));
    // The disc has its centre at 24, 24 and a radius of 24; the corner pixel is about 32 away and
    // so outside it.
    EXPECT_NE(disc.pixelColor(1, 1), QColor(Qt::white));

    server.answer("/de.png", {200, twoColourPng({60, 30})});
    NetworkRoundFlag flag(url(QStringLiteral("/de.png")), 40, nullptr, &cache);
    // A diameter that is passed in is taken as pixels: 40 stays 40 although the scale is 1.5.
    EXPECT_EQ(flag.size(), QSize(40, 40));
    flag.show();
    ASSERT_TRUE(settle(flag));
    ASSERT_EQ(flag.phase(), NetworkImageWidget::Phase::shown);
    const QImage round = flag.grab().toImage();
    // The middle 30 by 30 of the 60 by 30 picture fills the flag, so red meets blue at x 20 and
    // the two samples lie 10 pixels to either side.
    EXPECT_EQ(round.pixelColor(10, 20), QColor(Qt::red));
    EXPECT_EQ(round.pixelColor(30, 20), QColor(Qt::blue));
    // Outside the circle only the window behind shows.
    EXPECT_NE(round.pixelColor(1, 1), QColor(Qt::red));
    EXPECT_NE(round.pixelColor(1, 1), round.pixelColor(10, 20));
}

TEST(ImageFitTest, PlacesTheImageCentredForEachFit) {
    struct Case {
        ImageFit fit;
        QSizeF image;
        QRectF source;
        QRectF target;
    };
    const QSizeF box(100, 100);
    // Each row gives the part of the image that is used, then where it lands in the 100 by 100
    // box. With none, a 200 by 50 image keeps its size: the width is cropped to x 50 to 150, and
    // the height leaves (100 - 50) / 2 = 25 above. With scaleDown, 40 by 20 already fits and stays
    // unscaled at 30, 40, while 400 by 200 shrinks to a quarter.
    const Case cases[] = {
        {ImageFit::fill, {200, 100}, {0, 0, 200, 100}, {0, 0, 100, 100}},
        {ImageFit::contain, {200, 100}, {0, 0, 200, 100}, {0, 25, 100, 50}},
        {ImageFit::cover, {200, 100}, {50, 0, 100, 100}, {0, 0, 100, 100}},
        {ImageFit::fitWidth, {200, 100}, {0, 0, 200, 100}, {0, 25, 100, 50}},
        {ImageFit::fitHeight, {200, 100}, {50, 0, 100, 100}, {0, 0, 100, 100}},
        {ImageFit::none, {200, 50}, {50, 0, 100, 50}, {0, 25, 100, 50}},
        {ImageFit::scaleDown, {40, 20}, {0, 0, 40, 20}, {30, 40, 40, 20}},
        {ImageFit::scaleDown, {400, 200}, {0, 0, 400, 200}, {0, 25, 100, 50}},
    };
    for (const Case& c : cases) {
        const auto [source, target] = fittedRects(c.fit, c.image, box);
        EXPECT_EQ(source, c.source) << int(c.fit) << " " << c.image.width();
        EXPECT_EQ(target, c.target) << int(c.fit) << " " << c.image.width();
    }
}
