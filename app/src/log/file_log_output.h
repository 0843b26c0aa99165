#pragma once

#include "log/log_record.h"
#include "log/log_writer.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nuvora {

class Logger;

// The daily log file: buffers record lines and appends them in batches (at an
// error record, at ten buffered lines, or after a quiet spell). The file's date
// is fixed when the output starts, so a run past midnight stays in one file.
// The appends (each synced to disk) run in order on a writer thread of their
// own; the buffer, the timer and the failure handling live on the application's
// (UI) thread, whichever thread creates the output.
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

    // How long an error record, the exit path and `flush` wait for the writer.
    static constexpr std::chrono::milliseconds settleLimit{300};

    // Starts the output: fixes the file from the clock's date and creates its folder.
    explicit FileLogOutput(Options options, QObject* parent = nullptr);
    // Writes what is still buffered, waiting at most `settleLimit`.
    ~FileLogOutput() override;

    // Buffers the lines of one record (without line feeds) and flushes when due;
    // after an error record it waits (at most `settleLimit`) until it is written.
    void output(LogRecordLevel level, const QStringList& lines);
    // Hands every buffered line to the writer and waits, at most `settleLimit`,
    // until what is queued is written (for the exit path).
    void flush();
    // Waits, at most `limit`, until the writer has written what it was given.
    // Answers whether nothing is in flight now.
    bool settle(std::chrono::milliseconds limit = settleLimit);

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
    // Hands the buffer to the writer unless a batch is in flight (then it goes
    // after that one).
    void startFlush();
    // Takes in what the writer finished.
    void takeOutcomes();
    void finished(const std::optional<QString>& failure);
    LogWriter& writer();
    void dropOverflow();
    QString dropNotice();

    Options _options;
    QString _filePath;
    QStringList _buffer;      // each line ends in "\n"
    QTimer _flushTimer{this}; // a child, so it moves with the output to the UI thread
    std::unique_ptr<LogWriter> _writer;
    QStringList _inFlight;          // the batch the writer holds
    bool _flushing = false;         // a batch is in flight
    bool _flushWanted = false;      // a flush was due while one was in flight
    bool _failing = false;          // the last append failed and was reported
    qsizetype _dropped = 0;         // lines lost to the cap since the last good write
    qsizetype _droppedInFlight = 0; // of those, the ones the batch in flight tells of
};

} // namespace nuvora
