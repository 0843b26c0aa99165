/*
 * Checks the image cache from download to disk: file names, freshness, eviction, recovery from
 * damage, refused content and parallel requests. Most cases run ImageCacheManager over a loopback
 * server and a ManualClock, so the age of an entry is set by advancing the clock, and the number
 * of requests received tells a hit from a download. Opening a second manager on the same folder
 * plays the part of a restart. The concurrency test replaces the network with a function whose
 * answers it holds back, so that it decides when each download ends.
 */
#include "widgets/image_cache.h"

#include "network/network_instance.h"

#include "support/loopback_http.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <memory>
#include <vector>

using namespace nuvora;
using namespace nuvora::test;

namespace {

QByteArray pngOf(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // QImage::save() needs a device that is already open for writing; the bytes gather in memory.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The CRC-32 that PNG puts at the end of each chunk, computed bit by bit: it starts with all ones
// and is inverted at the end.
quint32 crc32Of(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        // char may be signed; without the cast a byte such as 0x89 would be sign-extended and flip
        // the upper 24 bits too.
        crc ^= quint8(c);
        // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial
        // is applied only when the bit shifted out was 1.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void appendBigEndian(QByteArray& out, quint32 value) {
    // Highest byte first, as PNG stores its numbers: 4096 is written as 00 00 10 00.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xFF));
}

void appendChunk(QByteArray& png, const QByteArray& type, const QByteArray& data) {
    // The length counts the data only, while the checksum covers the type and the data.
    appendBigEndian(png, quint32(data.size()));
    png += type + data;
    appendBigEndian(png, crc32Of(type + data));
}

// A well-formed PNG claiming `width` x `height`, with no pixel data behind it.
QByteArray pngHeaderClaiming(quint32 width, quint32 height) {
    QByteArray header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end.
    header.append("\x08\x06\x00\x00\x00", 5); // 8-bit RGBA, no interlace
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    // An empty data chunk is enough, since the size can be read from the header. A huge image can
    // thus be claimed with a few dozen bytes.
    appendChunk(png, "IDAT", QByteArray());
    appendChunk(png, "IEND", QByteArray());
    return png;
}

QStringList jpgFiles(const QString& folder) {
    // Yields bare file names without the folder, which can be compared with fileNameOf().
    return QDir(folder).entryList({QStringLiteral("*.jpg")}, QDir::Files);
}

// Takes its own copy of the completer, which stays in the coroutine while it is suspended. Copies
// share one answer, so completing the one the test kept resumes this one.
QCoro::Task<std::optional<QByteArray>> waitFor(Completer<std::optional<QByteArray>> answer) {
    std::optional<QByteArray> bytes = co_await answer.future();
    co_return bytes;
}

// Where a started request ended, for requests that run side by side.
struct Outcome {
    bool done = false;
    QString path;
    QString error;
};

// Turns a result or an exception into plain fields, as nobody awaits a detached task. The shared
// pointer keeps the Outcome alive until the request ends.
QCoro::Task<> record(QCoro::Task<QString> request, std::shared_ptr<Outcome> out) {
    try {
        out->path = co_await std::move(request);
    } catch (const std::exception& e) {
        out->error = QString::fromUtf8(e.what());
    }
    // Set last, so that whoever sees done also finds the path or the error filled in.
    out->done = true;
}

} // namespace

// A cache over the real account transport and a loopback image server.
class ImageCacheTest : public testing::Test {
protected:
    ImageCacheTest()
        : network(Network::Settings{}, InterceptorContext{}) {}

    std::unique_ptr<ImageCacheManager> open() {
        // Each call makes a new manager on the same folder, clock and network, so what it knows of
        // earlier entries comes from disk. The download function refers to the fixture, which has
        // to outlive the manager.
        return std::make_unique<ImageCacheManager>(
            folder, clock, [this](QString url) { return network.getImageBytes(std::move(url)); });
    }
    QString url(const QString& path) const { return server.url(path).toString(); }

    LoopbackHttpServer server;
    ManualClock clock;
    Network network;
    QString folder = TempEnv::current()->root() + QStringLiteral("/cache/images");
};

TEST_F(ImageCacheTest, KeepsAPngUnderTheHashOfItsUrlWithJpgExtension) {
    const QByteArray png = pngOf({6, 4}, Qt::red);
    server.answer("/flags/de.png", {200, png});
    auto cache = open();
    const QString address = url(QStringLiteral("/flags/de.png"));
    // Bytes received and, if known, the total, one pair for each progress report.
    std::vector<std::pair<qint64, std::optional<qint64>>> reports;
    const QString path =
        runTask(cache->getSingleFile(address, [&reports](qint64 received, std::optional<qint64> total) {
            reports.emplace_back(received, total);
        }));

    EXPECT_EQ(QFileInfo(path).fileName(), ImageCacheManager::fileNameOf(address));
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(folder).absolutePath());
    EXPECT_TRUE(path.endsWith(QStringLiteral(".jpg")));
    EXPECT_FALSE(path.contains(QStringLiteral("flags"))); // never the URL's path
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), png);
    // A small body arrives in a single report in which the received count already equals the
    // total.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, png.size());
    EXPECT_EQ(reports[0].second, png.size());

    // Decoded by content although the name says JPEG; a hit makes no request
    // and reports no progress.
    reports.clear();
    const QImage image = runTask(cache->getImage(
        address, [&reports](qint64 r, std::optional<qint64> t) { reports.emplace_back(r, t); }));
    EXPECT_EQ(image.size(), QSize(6, 4));
    EXPECT_EQ(image.pixelColor(3, 2), QColor(Qt::red));
    EXPECT_TRUE(reports.empty());
    // Still the one request of the first download, so getImage() read the stored file.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(ImageCacheTest, AnEntryOlderThanSevenDaysIsFetchedAgain) {
    server.answer("/a.png", {200, pngOf({2, 2}, Qt::blue)});
    const QString address = url(QStringLiteral("/a.png"));
    auto cache = open();
    runTask(cache->getSingleFile(address));
    // One second short of seven days, so the entry is still fresh and the request count stays at
    // 1.
    clock.advance(std::chrono::hours(24 * 7) - std::chrono::seconds(1));
    runTask(cache->getSingleFile(address));
    EXPECT_EQ(server.requests().size(), 1);

    // Now one second past seven days. The download this causes starts a new period for the entry.
    clock.advance(std::chrono::seconds(2));
    runTask(cache->getSingleFile(address));
    EXPECT_EQ(server.requests().size(), 2);

    // The index outlives the cache object: a new one still knows the fresh file.
    cache.reset();
    cache = open();
    EXPECT_TRUE(cache->contains(address));
    runTask(cache->getSingleFile(address));
    EXPECT_EQ(server.requests().size(), 2);

    // Not used for more than the stale period: cleaned up when opened.
    clock.advance(std::chrono::hours(24 * 8));
    // Eight days have passed since the last use, so the cleanup on opening removes both the entry
    // and its file.
    cache.reset();
    cache = open();
    EXPECT_FALSE(cache->contains(address));
    EXPECT_TRUE(jpgFiles(folder).isEmpty());
}

TEST_F(ImageCacheTest, AStaleFileIsAnsweredWhenItsNewDownloadFails) {
    server.answer("/a.png", {200, pngOf({2, 2}, Qt::blue)});
    const QString address = url(QStringLiteral("/a.png"));
    auto cache = open();
    const QString first = runTask(cache->getSingleFile(address));
    clock.advance(std::chrono::hours(24 * 7) + std::chrono::seconds(1));
    // Replaces the earlier answer for this path, so the renewal meets a server error.
    server.answer("/a.png", {500, "down"});
    EXPECT_EQ(runTask(cache->getSingleFile(address)), first);
    // The second request shows that a renewal was tried before the old file was given back.
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(QFileInfo::exists(first));
}

TEST_F(ImageCacheTest, CorruptIndexOrMissingFileCountsAsNotCached) {
    server.answer("/a.png", {200, pngOf({2, 2}, Qt::blue)});
    server.answer("/b.png", {200, pngOf({2, 2}, Qt::green)});
    const QString a = url(QStringLiteral("/a.png"));
    const QString b = url(QStringLiteral("/b.png"));
    auto cache = open();
    runTask(cache->getSingleFile(a));
    const QString bPath = runTask(cache->getSingleFile(b));
    // Closed before the folder is changed, so that the next manager has to learn its state from
    // disk.
    cache.reset();

    QFile::remove(bPath);
    cache = open();
    EXPECT_TRUE(cache->contains(a));
    // The index may still name the file, but an entry counts only while its file exists.
    EXPECT_FALSE(cache->contains(b));
    cache.reset();

    QFile index(folder + QLatin1Char('/') + QString::fromLatin1(ImageCacheManager::indexFileName));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
    index.write("{not json");
    // Closing writes the buffered bytes out, so the manager opened next does read the broken text.
    index.close();
    cache = open();
    EXPECT_EQ(cache->count(), 0);
    EXPECT_TRUE(jpgFiles(folder).isEmpty()); // files no index names are freed
    runTask(cache->getSingleFile(a));
    // One request each for a and b, and a third because the broken index made a unknown again.
    EXPECT_EQ(server.requests().size(), 3);
}

TEST_F(ImageCacheTest, HundredAndOneImagesLeaveTheHundredMostRecentlyUsed) {
    auto cache = open();
    const QByteArray png = pngOf({1, 1}, Qt::black);
    QStringList addresses;
    for (int i = 0; i <= 100; ++i) {
        const QByteArray path = "/img" + QByteArray::number(i) + ".png";
        server.answer(path, {200, png});
        addresses << url(QString::fromLatin1(path));
    }
    for (int i = 0; i < 100; ++i) {
        runTask(cache->getSingleFile(addresses[i]));
        // Gives each entry its own time of use; with equal times the oldest would not be clearly
        // defined.
        clock.advance(std::chrono::seconds(1));
    }
    runTask(cache->getSingleFile(addresses[0])); // used again: now the most recent
    clock.advance(std::chrono::seconds(1));
    // The image that exceeds the limit. Image 0 was used again after image 99, which leaves image
    // 1 as the one unused for longest, so that is the one to go.
    runTask(cache->getSingleFile(addresses[100]));

    EXPECT_EQ(cache->count(), 100);
    const QStringList files = jpgFiles(folder);
    EXPECT_EQ(files.size(), 100);
    EXPECT_TRUE(files.contains(ImageCacheManager::fileNameOf(addresses[0])));
    EXPECT_FALSE(files.contains(ImageCacheManager::fileNameOf(addresses[1])));
    EXPECT_TRUE(files.contains(ImageCacheManager::fileNameOf(addresses[100])));
    // One download for each address; the second use of image 0 was a hit.
    EXPECT_EQ(server.requests().size(), 101);
}

TEST_F(ImageCacheTest, FailedOrRefusedDownloadsStoreNothingAndAreTriedAgain) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        QString error;
    };
    const Case cases[] = {
        {"not found", 404, "gone", QStringLiteral("Failed to download image")},
        {"not an image", 200, "<html>hello</html>", QStringLiteral("not an image")},
        {"decodes too large", 200, pngHeaderClaiming(10000, 10000), QStringLiteral("too large")},
    };
    auto cache = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own path, "not found" becoming /not-found.png, so that its requests
        // can be counted apart from the others.
        const QByteArray path = "/" + QByteArray(c.name).replace(' ', '-') + ".png";
        server.answer(path, {c.status, c.body});
        const QString address = url(QString::fromLatin1(path));
        // A second attempt must reach the server again, which shows that a failure is not
        // remembered.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                runTask(cache->getSingleFile(address));
                // Reached only if getSingleFile() did not throw.
                ADD_FAILURE() << "no failure";
            } catch (const ImageCacheError& e) {
                EXPECT_TRUE(QString::fromUtf8(e.what()).contains(c.error)) << e.what();
            }
        }
        EXPECT_FALSE(cache->contains(address));
        EXPECT_EQ(std::count_if(server.requests().begin(), server.requests().end(),
                                [&](const ReceivedRequest& r) { return r.path == path; }),
                  2);
    }
    EXPECT_TRUE(jpgFiles(folder).isEmpty());
}

// The limit applies to the decoded size at four bytes a pixel: 4096 x 4096 x 4 is 67,108,864
// bytes, exactly 64 MiB and kept, while one more column adds 16,384 bytes and is refused.
TEST(ImageBytesTest, KeepsOnlyImagesUpTo64MiBDecoded) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool kept;
    };
    const Case cases[] = {
        {"png", pngOf({3, 3}, Qt::red), true},
        {"4096 x 4096 is exactly 64 MiB", pngHeaderClaiming(4096, 4096), true},
        {"4097 x 4096", pngHeaderClaiming(4097, 4096), false},
        {"10000 x 10000", pngHeaderClaiming(10000, 10000), false},
        {"text", "just text", false},
        {"empty", QByteArray(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!ImageCacheManager::rejectionOf(c.bytes).has_value(), c.kept) << c.name;
}

TEST(ImageFileServiceTest, AtMostTenDownloadsRunAndOneUrlIsDownloadedOnce) {
    // Each download that was started, in order, with the completer that lets the test finish it.
    std::vector<std::pair<QString, Completer<std::optional<QByteArray>>>> started;
    ManualClock clock;
    const QString folder = TempEnv::current()->root() + QStringLiteral("/cache/images");
    ImageCacheManager cache(folder, clock, [&started](QString url) {
        Completer<std::optional<QByteArray>> answer;
        if (url.isEmpty()) { // as the account transport: nothing, and no request
            answer.complete(std::nullopt);
            return waitFor(answer);
        }
        started.emplace_back(url, answer);
        return waitFor(answer);
    });
    std::vector<std::shared_ptr<Outcome>> outcomes;
    const auto request = [&](const QString& url) {
        outcomes.push_back(std::make_shared<Outcome>());
        // Nothing awaits the request, so that many can be open at once; the Outcome reports its
        // end.
        detached(record(cache.getSingleFile(url), outcomes.back()));
    };
    for (int i = 0; i < 12; ++i)
        request(QStringLiteral("http://127.0.0.1:1/%1.png").arg(i));
    request(QStringLiteral("http://127.0.0.1:1/0.png")); // joins the first
    ASSERT_TRUE(spinUntil([&] { return started.size() == 10; }, 5s));
    // Ten have started; the extra time would let an eleventh show up if the limit did not hold.
    spin(50ms);
    EXPECT_EQ(started.size(), 10u);
    EXPECT_EQ(cache.fileService().running(), 10);
    // Thirteen requests were made: ten run, two wait, and the repeated URL shares the first
    // download instead of taking a place in the queue.
    EXPECT_EQ(cache.fileService().waiting(), 2);

    // An empty URL makes no request, so it waits for no slot.
    outcomes.push_back(std::make_shared<Outcome>());
    // All ten slots are still taken, so this request can only finish if it needs none.
    auto empty = outcomes.back();
    detached(record(cache.getSingleFile(QString()), empty));
    ASSERT_TRUE(spinUntil([&] { return empty->done; }, 5s));
    EXPECT_EQ(empty->error, QStringLiteral("Failed to download image"));

    const QByteArray png = pngOf({1, 1}, Qt::red);
    started[0].second.complete(png);
    // One finished download frees one slot, so just one of the two waiting requests may start.
    ASSERT_TRUE(spinUntil([&] { return started.size() == 11; }, 5s));
    for (std::size_t i = 1; i < started.size(); ++i)
        started[i].second.complete(png);
    ASSERT_TRUE(spinUntil([&] { return started.size() == 12; }, 5s));
    // The last download ends without bytes, which has to reach its caller as a failure.
    started.back().second.complete(std::nullopt);
    ASSERT_TRUE(spinUntil(
        [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o->done; }); },
        5s));

    EXPECT_EQ(outcomes[0]->path, outcomes[12]->path); // shared, not downloaded twice
    EXPECT_FALSE(outcomes[0]->path.isEmpty());
    EXPECT_EQ(outcomes[11]->error, QStringLiteral("Failed to download image"));
    // Twelve different URLs less the one that failed.
    EXPECT_EQ(cache.count(), 11);
    EXPECT_EQ(cache.fileService().running(), 0);
}

TEST(ImageCacheFolderTest, IsPrivateUnderTheUserCacheFolder) {
    const QString folder = ImageCacheManager::defaultFolder();
    EXPECT_EQ(folder, QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                          QStringLiteral("/Nuvora/images"));
    // The folder follows XDG_CACHE_HOME, which keeps it inside whatever cache folder the
    // environment names.
    EXPECT_TRUE(folder.startsWith(qEnvironmentVariable("XDG_CACHE_HOME") + QLatin1Char('/')));
    ManualClock clock;
    // The permissions are read once a manager has been opened on the folder. The owner needs all
    // three rights, the execute right being what lets a folder be entered; group and others get
    // none.
    const ImageCacheManager cache(folder, clock);
    const QFile::Permissions permissions = QFileInfo(folder).permissions();
    EXPECT_TRUE(permissions.testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    EXPECT_FALSE(permissions & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                QFile::WriteOther | QFile::ExeOther));
}
