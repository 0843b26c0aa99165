#include "log/file_log_output.h"

#include "async/worker.h"
#include "log/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QtDebug>

#include <zip.h>

#include <exception>
#include <memory>
#include <utility>

namespace nuvora {

using namespace std::chrono_literals;

FileLogOutput::FileLogOutput(Options options, QObject* parent)
    : QObject(parent)
    , _options(std::move(options)) {
    if (_options.maxBufferedLines < 1)
        _options.maxBufferedLines = 1;
    _filePath = logFilePath(_options.logsDirectory, now().date());
    QDir().mkpath(_options.logsDirectory);
    _flushTimer.setSingleShot(true);
    connect(&_flushTimer, &QTimer::timeout, this, &FileLogOutput::startFlush);
    // The quiet-spell timer needs a running event loop: a worker that logs
    // first (and may end at once) must not keep the output.
    auto* app = QCoreApplication::instance();
    if (!parent && app && thread() != app->thread())
        moveToThread(app->thread());
}

FileLogOutput::~FileLogOutput() {
    startFlush();
    settle();
    // A batch still in flight is let go: the thread finishes it on its own.
    _writer.reset();
}

QDateTime FileLogOutput::now() const {
    return _options.now ? _options.now() : QDateTime::currentDateTime();
}

QString FileLogOutput::documentsDirectory() {
#if defined(Q_OS_WIN)
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
#else
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
#endif
}

QString FileLogOutput::logsDirectory() {
    return documentsDirectory() + QStringLiteral("/logs");
}

QString FileLogOutput::logFilePath(const QString& logsDirectory, const QDate& date) {
    return logsDirectory + QStringLiteral("/app-") + date.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".log");
}

void FileLogOutput::output(LogRecordLevel level, const QStringList& lines) {
    if (QThread::currentThread() != thread()) {
        // The buffer and the timer belong to the output's own thread.
        QMetaObject::invokeMethod(
            this, [this, level, lines] { output(level, lines); }, Qt::QueuedConnection);
        return;
    }
    for (const QString& line : lines)
        _buffer << line + u'\n';
    dropOverflow();
    if (level >= LogRecordLevel::error) {
        // An error may come just before a crash: it is on disk when this returns.
        startFlush();
        settle();
    } else if (_buffer.size() >= 10) {
        startFlush();
    } else {
        _flushTimer.start(_options.quietDelay);
    }
}

void FileLogOutput::flush() {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &FileLogOutput::flush, Qt::QueuedConnection);
        return;
    }
    startFlush();
    settle();
}

bool FileLogOutput::settle(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each round may start the next batch (lines that were due meanwhile); a
    // failed batch is not retried here, so a failing disk costs one round.
    while (_flushing) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !writer().waitIdle(left))
            break;
        takeOutcomes();
    }
    return !_flushing;
}

LogWriter& FileLogOutput::writer() {
    if (!_writer) {
        _writer = std::make_unique<LogWriter>(
            [this] { QMetaObject::invokeMethod(this, &FileLogOutput::takeOutcomes, Qt::QueuedConnection); });
    }
    return *_writer;
}

void FileLogOutput::startFlush() {
    if (_buffer.isEmpty())
        return;
    if (_flushing) {
        _flushWanted = true;
        return;
    }
    _flushing = true;
    _flushWanted = false;
    _flushTimer.stop();
    _inFlight = std::exchange(_buffer, {});
    _droppedInFlight = _dropped;
    writer().submit(_filePath, (dropNotice() + _inFlight.join(QString())).toUtf8());
}

void FileLogOutput::takeOutcomes() {
    if (!_writer)
        return;
    for (const auto& outcome : _writer->takeOutcomes())
        finished(outcome);
}

void FileLogOutput::finished(const std::optional<QString>& failure) {
    _flushing = false;
    QStringList lines = std::exchange(_inFlight, {});
    if (failure) {
        // The failed lines go back in front of what came meanwhile, so their
        // order stays. A disk that keeps failing is reported once per streak,
        // so the reports do not push real lines out of the capped buffer.
        _buffer = lines + _buffer;
        if (!_failing) {
            _failing = true;
            const LogRecord record{LogRecordLevel::error, QStringLiteral("Failed to flush log buffer"),
                                   *failure, captureStackTrace(), now()};
            for (const QString& line : formatLogRecord(record))
                _buffer << line + u'\n';
        }
        _droppedInFlight = 0;
        dropOverflow();
        // Tried again after a quiet spell or at the next record that is due.
        _flushWanted = false;
        _flushTimer.start(_options.quietDelay);
        return;
    }
    _failing = false;
    // Lines dropped while the batch was in flight are still to be told.
    _dropped -= std::exchange(_droppedInFlight, 0);
    if (_flushWanted || _buffer.size() >= 10)
        startFlush();
}

void FileLogOutput::dropOverflow() {
    const qsizetype excess = _buffer.size() - _options.maxBufferedLines;
    if (excess <= 0)
        return;
    if (_dropped == 0)
        qWarning().noquote()
            << "Log buffer full: the oldest lines are dropped until the log file can be written";
    _buffer.remove(0, excess);
    _dropped += excess;
}

QString FileLogOutput::dropNotice() {
    if (_dropped == 0)
        return {};
    const LogRecord record{
        LogRecordLevel::warning,
        QStringLiteral("Log buffer full: %1 lines that could not be written were dropped").arg(_dropped),
        std::nullopt,
        {},
        now()};
    return formatLogRecord(record).join(u'\n') + u'\n';
}

// Upload archive

namespace {

// Encodes the entries as a zip archive in memory; empty on failure, with `error` set.
QByteArray encodeZip(const QList<std::pair<QString, QByteArray>>& entries, QString* error) {
    zip_error_t openError;
    zip_error_init(&openError);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &openError);
    zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &openError) : nullptr;
    if (!archive) {
        *error = QString::fromUtf8(zip_error_strerror(&openError));
        zip_error_fini(&openError);
        zip_source_free(target);
        return {};
    }
    zip_error_fini(&openError);
    // Kept past zip_close, which writes the archive into it.
    zip_source_keep(target);
    const auto fail = [&] {
        *error = QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        zip_source_free(target);
        return QByteArray();
    };
    for (const auto& [name, bytes] : entries) {
        // The bytes outlive the archive: zip_close reads them.
        zip_source_t* source = zip_source_buffer(archive, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!source)
            return fail();
        if (zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            return fail();
        }
    }
    if (zip_close(archive) < 0)
        return fail();

    QByteArray result;
    if (zip_source_open(target) == 0) {
        if (zip_source_seek(target, 0, SEEK_END) == 0) {
            const zip_int64_t size = zip_source_tell(target);
            if (size > 0 && zip_source_seek(target, 0, SEEK_SET) == 0) {
                result.resize(qsizetype(size));
                if (zip_source_read(target, result.data(), zip_uint64_t(size)) != size)
                    result.clear();
            }
        }
        zip_source_close(target);
    }
    zip_source_free(target);
    if (result.isEmpty())
        *error = QStringLiteral("the encoded archive could not be read back");
    return result;
}

} // namespace

FileLogOutput::UploadArchive FileLogOutput::buildUploadArchive(const QString& logsDirectory,
                                                               const QDateTime& now) {
    UploadArchive result;
    const auto failed = [&](const QString& error) {
        result.level = LogRecordLevel::error;
        result.message = QStringLiteral("打包日志时发生错误");
        result.error = error;
        result.stackTrace = captureStackTrace();
        return result;
    };
    QStringList candidates{logFilePath(logsDirectory, now.date())};
    const QString yesterday = logFilePath(logsDirectory, now.addSecs(-86400).date());
    if (!candidates.contains(yesterday))
        candidates << yesterday;

    QList<std::pair<QString, QByteArray>> entries;
    for (const QString& path : candidates) {
        if (!QFileInfo(path).isFile())
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return failed(path + QStringLiteral(": ") + file.errorString());
        entries.append({path.mid(path.lastIndexOf(u'/') + 1), file.readAll()});
    }
    if (entries.isEmpty()) {
        result.level = LogRecordLevel::warning;
        result.message = QStringLiteral("没有找到今天和昨天的日志文件，无需导出。");
        return result;
    }

    QString encodeError;
    const QByteArray bytes = encodeZip(entries, &encodeError);
    if (bytes.isEmpty()) {
        result.level = LogRecordLevel::error;
        result.message = QStringLiteral("ZIP 编码失败。");
        qWarning().noquote() << "zip encoding failed:" << encodeError;
        return result;
    }

    const QString folder = logsDirectory + QStringLiteral("/upload");
    if (!QDir().mkpath(folder))
        return failed(QStringLiteral("cannot create ") + folder);
    const QString path = folder + QStringLiteral("/app-") + now.toString(QStringLiteral("yyyy-MM-dd")) +
                         u'-' + now.toString(QStringLiteral("HHmmss")) + QStringLiteral(".zip");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return failed(path + QStringLiteral(": ") + file.errorString());
    result.path = path;
    result.message = QStringLiteral("日志已打包到: ") + path;
    return result;
}

namespace {

// Built outside the coroutine: GCC 12 mishandles lambdas that capture a
// coroutine's parameters.
std::function<FileLogOutput::UploadArchive()> packing(QString logsDirectory, QDateTime now) {
    return [logsDirectory = std::move(logsDirectory), now = std::move(now)] {
        try {
            return FileLogOutput::buildUploadArchive(logsDirectory, now);
        } catch (const std::exception& e) {
            return FileLogOutput::UploadArchive{std::nullopt, LogRecordLevel::error,
                                                QStringLiteral("打包日志时发生错误"),
                                                QString::fromUtf8(e.what()), captureStackTrace()};
        }
    };
}

FileLogOutput::UploadArchive packingTimedOut() {
    return {std::nullopt,
            LogRecordLevel::error,
            QStringLiteral("打包日志时发生错误"),
            QStringLiteral("packing the logs timed out"),
            {}};
}

} // namespace

QCoro::Task<std::optional<QString>> FileLogOutput::getUploadLogPath() {
    return getUploadLogPath(&logger(), logsDirectory(), logger().output().now());
}

QCoro::Task<std::optional<QString>> FileLogOutput::getUploadLogPath(Logger* log, QString logsDirectory,
                                                                    QDateTime now) {
    // Reading and compressing two days of logs runs off the UI thread; the
    // outcome is logged back here. Past the limit the packing is let go.
    std::function<UploadArchive()> work = packing(std::move(logsDirectory), std::move(now));
    std::function<UploadArchive()> timedOut = &packingTimedOut;
    QCoro::Task<UploadArchive> packed = runInWorker<UploadArchive>(std::move(work), 60s, std::move(timedOut));
    const UploadArchive archive = co_await std::move(packed);
    log->log(archive.level, archive.message, archive.error, archive.stackTrace);
    co_return archive.path;
}

} // namespace nuvora
