#pragma once

#include "async/error.h"
#include "async/future.h"
#include "common/clock.h"

#include <QByteArray>
#include <QCache>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace nuvora {

// Why an image could not be had; the message is for the log and the error view.
class ImageCacheError : public Error {
public:
    using Error::Error;
};

// The bytes of an image URL, or none on any failure (the fetch logs it).
using ImageFetch = std::function<QCoro::Task<std::optional<QByteArray>>(QString)>;

// One download: every byte in one chunk, always status 200.
struct ImageFileResponse {
    QByteArray bytes;
    QDateTime validUntil; // the local time of the download plus the stale period

    int statusCode() const { return 200; }
    qint64 contentLength() const { return bytes.size(); }
    // Whatever the real format: the bytes are decoded by content, never by name.
    static QString fileExtension() { return QStringLiteral(".jpg"); }
};

// Downloads through the account transport's image client, a bounded number at a
// time; the rest wait in arrival order.
class ImageFileService final {
public:
    static constexpr int defaultMaxDownloads = 10;

    // `fetch` empty: the process-wide account transport's getImageBytes.
    explicit ImageFileService(ImageFetch fetch = {}, Clock& clock = systemClock(),
                              int maxDownloads = defaultMaxDownloads);

    // The bytes of `url`; throws ImageCacheError("Failed to download image")
    // when the fetch answers none. An empty URL does not wait for a free slot.
    QCoro::Task<ImageFileResponse> get(QString url);

    int running() const { return _state->running; }
    int waiting() const { return int(_state->queue.size()); }

private:
    struct State {
        ImageFetch fetch;
        Clock* clock = nullptr;
        int maxDownloads = defaultMaxDownloads;
        int running = 0;
        std::deque<Completer<bool>> queue;
    };
    // Frames hold the state, so a service that goes first leaves them sound.
    static QCoro::Task<ImageFileResponse> run(std::shared_ptr<State> state, QString url);

    std::shared_ptr<State> _state;
};

// Reports a download's progress: bytes received, expected total (none: unknown).
using ImageProgress = std::function<void(qint64 received, std::optional<qint64> total)>;

// The on-disk image cache: files named by the SHA-256 of their URL (with the
// ".jpg" extension whatever their format) in a private folder, an index of our
// own beside them, at most `maxObjects` entries (the least recently used go
// first) and a stale period after which an entry is downloaded again. Only bytes
// that decode as an image of bounded size are kept. Lives on the UI thread and
// must outlive the requests made of it (the process-wide one lives until exit).
class ImageCacheManager final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ImageCacheManager)

public:
    static constexpr int maxObjects = 100;
    static constexpr std::chrono::seconds stalePeriod{7 * 24 * 3600};
    // The largest decoded image kept (width x height x 4 bytes).
    static constexpr qint64 maxDecodedBytes = 64 * 1024 * 1024;
    static constexpr auto indexFileName = "nuvoraImageCache.json";

    // The cache in `folder` (created private when missing). `fetch` empty: the
    // process-wide account transport.
    ImageCacheManager(QString folder, Clock& clock, ImageFetch fetch = {});
    ~ImageCacheManager() override;

    // The process-wide cache in the per-user cache folder; created on first use.
    static ImageCacheManager& instance();
    // $XDG_CACHE_HOME/Nuvora/images (or the platform's equivalent).
    static QString defaultFolder();

    // The path of a fresh file for `url`, downloaded when it is not cached or is
    // stale (a stale file is answered when the new download fails). Requests for
    // one URL share one download. `progress` is told once, when a download's
    // bytes arrive. Throws ImageCacheError.
    QCoro::Task<QString> getSingleFile(QString url, ImageProgress progress = {});
    // getSingleFile's file decoded from its bytes, off the UI thread. A file that
    // no longer decodes is dropped from the cache. Throws ImageCacheError.
    QCoro::Task<QImage> getImage(QString url, ImageProgress progress = {});

    // The decoded image of a fresh entry still held in memory, so a view shown
    // again draws at once; counts as a use. None: ask getImage.
    std::optional<QImage> memoryImage(const QString& url);

    // Forgets `url`'s entry and deletes its file.
    void removeFile(const QString& url);

    QString folder() const { return _folder; }
    int count() const { return int(_entries.size()); }
    bool contains(const QString& url) const { return _entries.contains(keyOf(url)); }
    // The file name an URL is kept under: "<sha-256 hex>.jpg".
    static QString fileNameOf(const QString& url);

    // Whether `bytes` are an image we keep; the reason when not.
    static std::optional<QString> rejectionOf(const QByteArray& bytes);
    // Decodes by content; a null image when the bytes are not one we keep.
    static QImage decode(const QByteArray& bytes);

    ImageFileService& fileService() { return _service; }

private:
    struct Entry {
        qint64 downloadedAt = 0; // ms since the epoch, as are the two below
        qint64 lastUsed = 0;
        qint64 validUntil = 0;
    };
    struct Downloaded {
        QString path;
        qint64 size = 0;
    };

    static QString keyOf(const QString& url);
    QString pathOf(const QString& key) const;
    void load();
    void save();
    void saveSoon();
    void evict();
    void drop(const QString& key);
    QCoro::Task<> download(QString url, QString key, Completer<Downloaded> slot);

    QString _folder;
    Clock& _clock;
    ImageFileService _service;
    QHash<QString, Entry> _entries;
    QHash<QString, Completer<Downloaded>> _downloads;
    QCache<QString, QImage> _decoded{32 * 1024}; // cost: KiB
    bool _saveQueued = false;
    bool _dirty = false;
};

// The process-wide image cache (UI thread).
ImageCacheManager& imageCacheManager();

} // namespace nuvora
