#include "log/file_log_output.h"

#include "log/logger.h"

#include <QCoro/QCoroThread>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QtDebug>

#include <zip.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#if defined(Q_OS_WIN)
#include <io.h>
#elif defined(Q_OS_UNIX)
#include <unistd.h>
#endif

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
    connect(&_flushTimer, &QTimer::timeout, this, &FileLogOutput::flush);
}

FileLogOutput::~FileLogOutput() {
    flush();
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
    if (level >= LogRecordLevel::error || _buffer.size() >= 10)
        flush();
    else
        _flushTimer.start(_options.quietDelay);
}

void FileLogOutput::flush() {
    if (_flushing || _buffer.isEmpty())
        return;
    _flushing = true;
    _flushTimer.stop();
    QStringList lines = std::exchange(_buffer, {});
    const QString notice = dropNotice();
    if (const auto failure = append(notice + lines.join(QString()))) {
        // The report enters the buffer like any record (its own flush is held
        // off by `_flushing`); the failed lines go back in front of it so their
        // order stays, and the next flush writes them.
        LogRecord record{LogRecordLevel::error, QStringLiteral("Failed to flush log buffer"), *failure,
                         captureStackTrace(), now()};
        output(record.level, formatLogRecord(record));
        _buffer = lines + _buffer;
        dropOverflow();
    } else {
        _dropped = 0;
    }
    _flushing = false;
}

std::optional<QString> FileLogOutput::append(const QString& text) {
    // The folder may have been removed while the client runs.
    QDir().mkpath(QFileInfo(_filePath).absolutePath());
    QFile file(_filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return file.errorString();
    const qint64 sizeBefore = file.size();
    const QByteArray bytes = text.toUtf8();
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    QString error = written ? QString() : file.errorString();
#if defined(Q_OS_WIN)
    if (written && _commit(file.handle()) != 0)
        error = qt_error_string(errno);
#elif defined(Q_OS_UNIX)
    if (written && ::fsync(file.handle()) != 0)
        error = qt_error_string(errno);
#endif
    if (!error.isEmpty()) {
        // No half batch stays behind: the whole batch is written again later.
        file.resize(sizeBefore);
        return error;
    }
    file.close();
    return std::nullopt;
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

QCoro::Task<std::optional<QString>> FileLogOutput::getUploadLogPath() {
    return getUploadLogPath(&logger(), logsDirectory(), logger().output().now());
}

QCoro::Task<std::optional<QString>> FileLogOutput::getUploadLogPath(Logger* log, QString logsDirectory,
                                                                    QDateTime now) {
    // Reading and compressing two days of logs runs off the UI thread; the
    // outcome is logged back here.
    auto outcome = std::make_shared<UploadArchive>();
    std::unique_ptr<QThread> worker(QThread::create([outcome, logsDirectory, now] {
        try {
            *outcome = buildUploadArchive(logsDirectory, now);
        } catch (const std::exception& e) {
            *outcome =
                UploadArchive{std::nullopt, LogRecordLevel::error, QStringLiteral("打包日志时发生错误"),
                              QString::fromUtf8(e.what()), captureStackTrace()};
        }
    }));
    worker->start();
    if (!co_await qCoro(worker.get()).waitForFinished(60s)) {
        // The thread owns nothing of ours but `outcome`; it is let go, not waited for.
        QThread* stray = worker.release();
        QObject::connect(stray, &QThread::finished, stray, &QObject::deleteLater);
        if (stray->isFinished())
            stray->deleteLater();
        log->error(QStringLiteral("打包日志时发生错误"), QStringLiteral("packing the logs timed out"));
        co_return std::nullopt;
    }
    log->log(outcome->level, outcome->message, outcome->error, outcome->stackTrace);
    co_return outcome->path;
}

} // namespace nuvora
