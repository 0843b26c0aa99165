/*
 * Serves images by URL from a folder on disk, keeps decoded copies in memory and limits how many
 * downloads run at once. getImage() gets a path from getSingleFile(), which answers with a valid
 * file or joins or starts a download(), then decodes that file in a worker. The SHA-256 key of the
 * URL ties together the file, its entry, the running download and the decoded image. _entries
 * mirrors the index file, so code that removes an entry removes its file as well and the index is
 * then written, at once or through saveSoon(). A stale file is kept until a new download replaces
 * it or eviction takes it.
 */
#include "widgets/image_cache.h"

#include "async/worker.h"
#include "common/app_path.h"
#include "controller/app_controller.h"
#include "log/logger.h"
#include "network/api.h"
#include "network/network_instance.h"
#include "providers/account_providers.h"
#include "state/global_state.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

namespace nuvora {

namespace {

constexpr auto kDownloadFailed = "Failed to download image";

// The account transport of the running client; none before the controller is up.
Network* processNetwork() {
    // The cast also gives null when the controller is of another type.
    auto* controller = dynamic_cast<AppController*>(globalState().appController());
    if (!controller)
        return nullptr;
    const AccountServices* account = controller->ref().account();
    return account && account->api ? &account->api->network() : nullptr;
}

// The network is looked up at each fetch, so a cache built before the controller starts working
// once the account client exists. The URL is taken by value because the coroutine may outlive the
// caller's string.
QCoro::Task<std::optional<QByteArray>> fetchThroughAccountTransport(QString url) {
    Network* network = processNetwork();
    if (!network) {
        logger().error(QStringLiteral("getImageBytes failed: ") + url,
                       QStringLiteral("no account client yet"));
        co_return std::nullopt;
    }
    std::optional<QByteArray> bytes = co_await network->getImageBytes(url);
    co_return bytes;
}

// Hands the download slot to the next waiter, or frees it, however the
// download ended.
struct SlotRelease {
    // Empty until a slot is really held, so the destructor then has nothing to give back. Copying
    // is barred because two copies would release the same slot twice.
    std::function<void()> release;
    SlotRelease() = default;
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;
    ~SlotRelease() {
        if (release)
            release();
    }
};

// The form keyOf() produces: 32 hash bytes as 64 lower-case hex digits. load() uses it to leave
// files with other names alone.
bool isKey(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

} // namespace

// --- ImageFileService ---

ImageFileService::ImageFileService(ImageFetch fetch, Clock& clock, int maxDownloads)
    : _state(std::make_shared<State>()) {
    _state->fetch = fetch ? std::move(fetch) : ImageFetch(&fetchThroughAccountTransport);
    // Kept by address, so the clock must outlive the service and its running downloads.
    _state->clock = &clock;
    // With a limit of zero each request would queue and none would ever finish to wake it, so at
    // least one is allowed.
    _state->maxDownloads = maxDownloads > 0 ? maxDownloads : 1;
}

QCoro::Task<ImageFileResponse> ImageFileService::get(QString url) {
    return run(_state, std::move(url));
}

// The coroutine holds the shared state itself, so a download can finish after the service object
// is gone.
QCoro::Task<ImageFileResponse> ImageFileService::run(std::shared_ptr<State> state, QString url) {
    SlotRelease slot;
    // An empty URL makes no request, so it takes no slot and waits for none.
    if (!url.isEmpty()) {
        if (state->running >= state->maxDownloads) {
            Completer<bool> turn;
            state->queue.push_back(turn);
            // `running` is not raised after the wait, because the slot that woke this request is
            // still counted.
            co_await turn.future(); // the finishing download passed its slot on
        } else {
            ++state->running;
        }
        // With a limit of 2, two running and one waiting, the first to finish leaves the count at
        // 2 and wakes the waiter; the next finds the queue empty and lowers it to 1. The waiter
        // leaves the queue before it is completed, so it cannot be woken twice.
        slot.release = [state] {
            if (state->queue.empty()) {
                --state->running;
                return;
            }
            Completer<bool> next = state->queue.front();
            state->queue.pop_front();
            next.complete(true);
        };
    }
    std::optional<QByteArray> bytes = co_await state->fetch(url);
    // No value means the fetch failed. An empty array passes here and is turned down later by
    // rejectionOf().
    if (!bytes)
        throw ImageCacheError(kDownloadFailed);
    ImageFileResponse response;
    response.bytes = std::move(*bytes);
    // Validity runs from the end of the download, for the same period that evict() allows an
    // unused entry.
    response.validUntil = state->clock->now().addSecs(
        std::chrono::duration_cast<std::chrono::seconds>(ImageCacheManager::stalePeriod).count());
    co_return response;
}

// --- ImageCacheManager ---

ImageCacheManager::ImageCacheManager(QString folder, Clock& clock, ImageFetch fetch)
    : _folder(std::move(folder))
    , _clock(clock)
    , _service(std::move(fetch), clock) {
    if (_folder.isEmpty() || !QDir().mkpath(_folder))
        logger().warning(QStringLiteral("image cache: cannot create the folder ") + _folder);
    else
        QFile::setPermissions(_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    load();
}

ImageCacheManager::~ImageCacheManager() {
    // The timer from saveSoon() dies with this object, so a write still waiting for it has to
    // happen here.
    if (_dirty)
        save();
}

ImageCacheManager& ImageCacheManager::instance() {
    // Never freed: screens may still ask for images while the process ends.
    static auto* cache = new ImageCacheManager(defaultFolder(), systemClock());
    return *cache;
}

ImageCacheManager& imageCacheManager() {
    return ImageCacheManager::instance();
}

// Empty when the platform names no cache location.
QString ImageCacheManager::defaultFolder() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        return {};
    return base + QLatin1Char('/') + QString::fromLatin1(AppPath::appName) + QStringLiteral("/images");
}

// Hashing turns a URL of any length into a fixed-length name without path separators. URLs that
// differ in a single character are separate images.
QString ImageCacheManager::keyOf(const QString& url) {
    return QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString ImageCacheManager::fileNameOf(const QString& url) {
    return keyOf(url) + ImageFileResponse::fileExtension();
}

QString ImageCacheManager::pathOf(const QString& key) const {
    return _folder + QLatin1Char('/') + key + ImageFileResponse::fileExtension();
}

// Answers why the bytes are refused, or nothing when they are accepted. It asks the reader for the
// dimensions without decoding the pixels, so an oversized image is refused before memory is spent
// on it.
std::optional<QString> ImageCacheManager::rejectionOf(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer); // no format: recognised by content
    if (!reader.canRead())
        return QStringLiteral("the downloaded data is not an image");
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return QStringLiteral("the image does not tell its size");
    // Four bytes are counted per pixel. The widening comes first because 40000 x 40000 x 4 is 6.4
    // billion, beyond a 32-bit int.
    if (qint64(size.width()) * size.height() * 4 > maxDecodedBytes)
        return QStringLiteral("the image is too large (%1 x %2)").arg(size.width()).arg(size.height());
    return std::nullopt;
}

QImage ImageCacheManager::decode(const QByteArray& bytes) {
    // Checked again because the bytes now come from disk and may differ from those accepted at
    // download. Callers see a null image for refused and undecodable data alike.
    if (rejectionOf(bytes))
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}

void ImageCacheManager::load() {
    QFile file(_folder + QLatin1Char('/') + QString::fromLatin1(indexFileName));
    bool changed = false;
    if (file.open(QIODevice::ReadOnly)) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        // A corrupt index leaves nothing cached; the files go as orphans below.
        const QJsonObject entries = document.object().value(QStringLiteral("entries")).toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const QJsonObject item = it.value().toObject();
            const QString key = it.key();
            // The file is always derived from the key, so an index can never
            // point us at a file outside the folder.
            if (!isKey(key) ||
                item.value(QStringLiteral("file")).toString() != key + ImageFileResponse::fileExtension() ||
                !QFileInfo::exists(pathOf(key))) {
                changed = true;
                continue;
            }
            Entry entry;
            // JSON numbers are doubles, which hold millisecond timestamps exactly. A missing
            // lastUsed reads as 0 and puts the entry among the first to be evicted.
            entry.downloadedAt = qint64(item.value(QStringLiteral("downloadedAt")).toDouble());
            entry.lastUsed = qint64(item.value(QStringLiteral("lastUsed")).toDouble());
            entry.validUntil = qint64(item.value(QStringLiteral("validUntil")).toDouble());
            _entries.insert(key, entry);
        }
    }
    // Files the index does not know (a crash between a store and its index
    // write, a corrupt index) are never used: free their space.
    const QStringList files = QDir(_folder).entryList({QStringLiteral("*.jpg")}, QDir::Files);
    for (const QString& name : files) {
        const QString key = name.chopped(4);
        if (isKey(key) && !_entries.contains(key))
            QFile::remove(_folder + QLatin1Char('/') + name);
    }
    // evict() does not write the index, so a changed count tells that the file on disk is out of
    // date.
    const qsizetype before = _entries.size();
    evict();
    if (changed || before != _entries.size())
        save();
}

void ImageCacheManager::save() {
    _dirty = false;
    QJsonObject entries;
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
        QJsonObject item;
        item.insert(QStringLiteral("file"), it.key() + ImageFileResponse::fileExtension());
        item.insert(QStringLiteral("downloadedAt"), double(it->downloadedAt));
        item.insert(QStringLiteral("lastUsed"), double(it->lastUsed));
        item.insert(QStringLiteral("validUntil"), double(it->validUntil));
        entries.insert(it.key(), item);
    }
    QJsonObject root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("entries"), entries);
    // QSaveFile replaces the old index at commit, so a crash halfway leaves the previous one
    // whole. After a failure the entries stay in memory, and the next save writes them all again.
    QSaveFile file(_folder + QLatin1Char('/') + QString::fromLatin1(indexFileName));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(root).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
        logger().warning(QStringLiteral("image cache: cannot write the index"), file.errorString());
}

void ImageCacheManager::saveSoon() {
    // A screen of flags touches many entries at once: one write for them all.
    _dirty = true;
    if (_saveQueued)
        return;
    // _saveQueued tells that a timer is pending, _dirty that something needs writing. If save()
    // runs directly in between, it clears _dirty and the timer finds nothing to do.
    _saveQueued = true;
    QTimer::singleShot(0, this, [this] {
        _saveQueued = false;
        if (_dirty)
            save();
    });
}

// Two passes: entries unused for longer than the stale period go first, then the least recently
// used until the count fits. Callers write the index afterwards.
void ImageCacheManager::evict() {
    const qint64 now = _clock.now().toMSecsSinceEpoch();
    const qint64 stale = std::chrono::duration_cast<std::chrono::milliseconds>(stalePeriod).count();
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (it->lastUsed + stale < now) {
            QFile::remove(pathOf(it.key()));
            _decoded.remove(it.key());
            it = _entries.erase(it);
        } else {
            ++it;
        }
    }
    while (_entries.size() > maxObjects) {
        auto oldest = _entries.begin();
        // Equal use times are settled by the older download: with lastUsed 50, 40, 40 and
        // downloadedAt 10, 30, 20, the third entry goes.
        for (auto it = _entries.begin(); it != _entries.end(); ++it) {
            if (it->lastUsed < oldest->lastUsed ||
                (it->lastUsed == oldest->lastUsed && it->downloadedAt < oldest->downloadedAt))
                oldest = it;
        }
        QFile::remove(pathOf(oldest.key()));
        _decoded.remove(oldest.key());
        _entries.erase(oldest);
    }
}

void ImageCacheManager::drop(const QString& key) {
    _decoded.remove(key);
    // An unknown key changes nothing in the index, so no write is queued.
    if (_entries.remove(key) == 0)
        return;
    QFile::remove(pathOf(key));
    saveSoon();
}

std::optional<QImage> ImageCacheManager::memoryImage(const QString& url) {
    const QString key = keyOf(url);
    const auto entry = _entries.find(key);
    const QImage* image = _decoded.object(key);
    const qint64 now = _clock.now().toMSecsSinceEpoch();
    // The moment validUntil is reached counts as expired, here as in getSingleFile().
    if (url.isEmpty() || entry == _entries.end() || !image || now >= entry->validUntil)
        return std::nullopt;
    entry->lastUsed = now;
    saveSoon();
    // Returned by value, since the cache may delete its own object at a later insert; QImage
    // shares the pixels, so this is cheap.
    return *image;
}

void ImageCacheManager::removeFile(const QString& url) {
    drop(keyOf(url));
}

QCoro::Task<QString> ImageCacheManager::getSingleFile(QString url, ImageProgress progress) {
    const QString key = keyOf(url);
    if (auto it = _entries.find(key); !url.isEmpty() && it != _entries.end()) {
        const qint64 now = _clock.now().toMSecsSinceEpoch();
        if (!QFileInfo::exists(pathOf(key))) {
            // The file vanished behind the index. `it` is invalid after this call.
            drop(key);
        } else if (now < it->validUntil) {
            // A valid file is answered without any progress report. An expired entry is left in
            // place, because download() falls back on it when the fetch fails.
            it->lastUsed = now;
            saveSoon();
            co_return pathOf(key);
        }
    }
    Completer<Downloaded> slot;
    if (auto running = _downloads.constFind(key); running != _downloads.constEnd()) {
        slot = *running;
    } else {
        // Registered before the start: the coroutine runs at once and may already finish inside
        // this call, and its removal of the key must come after the insert.
        _downloads.insert(key, slot);
        detached(download(url, key, slot));
    }
    const Downloaded file = co_await slot.future();
    // The one chunk holds every byte, so the only report is the whole.
    if (progress && file.size >= 0)
        progress(file.size, file.size);
    co_return file.path;
}

QCoro::Task<> ImageCacheManager::download(QString url, QString key, Completer<Downloaded> slot) {
    std::optional<Downloaded> stored;
    // The failure is carried out of the handler so that success and failure share the cleanup
    // below.
    std::exception_ptr failure;
    try {
        const ImageFileResponse response = co_await _service.get(url);
        // Checked before anything is written, so refused data cannot overwrite an older usable
        // file.
        if (const auto why = rejectionOf(response.bytes)) {
            logger().warning(QStringLiteral("image cache: not kept: ") + url, *why);
            throw ImageCacheError(why->toStdString());
        }
        const QString path = pathOf(key);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(response.bytes) != response.bytes.size() ||
            !file.commit())
            throw ImageCacheError("cannot store the image: " + file.errorString().toStdString());
        // The decoded copy belongs to the old bytes; left there, memoryImage() would show it under
        // the new validity.
        _decoded.remove(key);
        Entry entry;
        entry.downloadedAt = _clock.now().toMSecsSinceEpoch();
        entry.lastUsed = entry.downloadedAt;
        entry.validUntil = response.validUntil.toMSecsSinceEpoch();
        _entries.insert(key, entry);
        evict();
        // Written at once, not through saveSoon(), since load() deletes image files the index does
        // not list.
        save();
        stored = Downloaded{path, response.contentLength()};
    } catch (...) {
        failure = std::current_exception();
    }
    // Removed before the waiters are told, so one that asks again starts a new download and does
    // not join this finished one.
    _downloads.remove(key);
    if (stored) {
        slot.complete(*stored);
        co_return;
    }
    if (auto it = _entries.find(key); it != _entries.end() && QFileInfo::exists(pathOf(key))) {
        // Stale but better than nothing; the next showing tries again.
        it->lastUsed = _clock.now().toMSecsSinceEpoch();
        saveSoon();
        logger().warning(QStringLiteral("image cache: kept a stale image, the new download failed"),
                         QString::fromStdString(errorMessage(failure)));
        // validUntil is left as it was, so the next request tries the network again. The size of
        // -1 keeps getSingleFile() from reporting progress for bytes that never arrived.
        slot.complete(Downloaded{pathOf(key), -1});
        co_return;
    }
    slot.completeError(failure);
}

QCoro::Task<QImage> ImageCacheManager::getImage(QString url, ImageProgress progress) {
    const QString path = co_await getSingleFile(url, std::move(progress));
    // The work runs away from this object, so it captures the path alone and touches no member.
    std::function<QImage()> work = [path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QImage();
        return decode(file.readAll());
    };
    std::function<QImage()> onTimeout = [] { return QImage(); };
    const QImage image =
        co_await runInWorker<QImage>(std::move(work), std::chrono::seconds(30), std::move(onTimeout));
    // An unreadable file, a failed decode and the 30-second timeout all arrive as a null image.
    // Dropping the entry makes the next request download it anew.
    if (image.isNull()) {
        drop(keyOf(url));
        throw ImageCacheError("the cached image cannot be decoded");
    }
    // The cost is in KiB: 1000 x 500 pixels at 4 bytes are 2,000,000 bytes, so 1953. Tiny images
    // cost 1, not 0, so they still count towards the limit.
    _decoded.insert(keyOf(url), new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
    co_return image;
}

} // namespace nuvora
