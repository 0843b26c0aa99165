#pragma once

#include "log/log_record.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace nuvora {

class Logger;

// The daily log file: buffers record lines and appends them in batches (at an
// error record, at ten buffered lines, or after a quiet spell). The file's date
// is fixed when the output starts, so a run past midnight stays in one file.
// Lives on the thread that created it (the UI thread).
class FileLogOutput final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileLogOutput)

public:
    struct Options {
        QString logsDirectory;                      // where the daily files go
        std::function<QDateTime()> now;             // local time; the real clock when empty
        std::chrono::milliseconds quietDelay{3000}; // flush after this long without a record
        qsizetype maxBufferedLines = 5000;          // the oldest lines go beyond this
    };

    // Starts the output: fixes the file from the clock's date and creates its folder.
    explicit FileLogOutput(Options options, QObject* parent = nullptr);
    // Writes what is still buffered.
    ~FileLogOutput() override;

    // Buffers the lines of one record (without line feeds) and flushes when due.
    void output(LogRecordLevel level, const QStringList& lines);
    // Appends every buffered line to the file now. Does nothing while a flush runs.
    void flush();

    QString filePath() const { return _filePath; }
    QDateTime now() const;
    qsizetype bufferedLineCount() const { return _buffer.size(); }

    // The documents directory: the Documents folder on Windows, the per-user
    // application data folder elsewhere.
    static QString documentsDirectory();
    // documents + "/logs".
    static QString logsDirectory();
    // logsDirectory + "/app-yyyy-MM-dd.log".
    static QString logFilePath(const QString& logsDirectory, const QDate& date);

    // What packing the recent logs came to; built off the UI thread, logged on it.
    struct UploadArchive {
        std::optional<QString> path; // the archive, when one was written
        LogRecordLevel level = LogRecordLevel::info;
        QString message;
        std::optional<QString> error;
        StackTrace stackTrace;
    };
    // Packs today's and yesterday's files under `logsDirectory` into
    // logsDirectory + "/upload/app-<date>-<HHmmss>.zip". Plain file work, no logging.
    static UploadArchive buildUploadArchive(const QString& logsDirectory, const QDateTime& now);
    // Packs the recent logs of the process-wide logger and answers the archive's
    // path, or nothing when there is nothing to pack or packing failed.
    static QCoro::Task<std::optional<QString>> getUploadLogPath();
    static QCoro::Task<std::optional<QString>> getUploadLogPath(Logger* log, QString logsDirectory,
                                                                QDateTime now);

private:
    // Appends the text; answers the failure, if any.
    std::optional<QString> append(const QString& text);
    void dropOverflow();
    QString dropNotice();

    Options _options;
    QString _filePath;
    QStringList _buffer; // each line ends in "\n"
    QTimer _flushTimer;
    bool _flushing = false;
    qsizetype _dropped = 0; // lines lost to the cap since the last good write
};

} // namespace nuvora
