/*
 * Gathers message, error, stack and time into a record, formats it on the calling thread and hands
 * the lines to the daily file output. The level methods all go through `log`, which keeps standard
 * exceptions from the caller.
 */
#include "log/logger.h"

#include <QtDebug>

#include <atomic>
#include <exception>
#include <utility>

namespace nuvora {

Logger::Logger(FileLogOutput::Options options)
    : _output(std::move(options)) {}

void Logger::debug(const QString& message, std::optional<QString> error, StackTrace stackTrace) {
    log(LogRecordLevel::debug, message, std::move(error), std::move(stackTrace));
}

void Logger::info(const QString& message, std::optional<QString> error, StackTrace stackTrace) {
    log(LogRecordLevel::info, message, std::move(error), std::move(stackTrace));
}

void Logger::warning(const QString& message, std::optional<QString> error, StackTrace stackTrace) {
    log(LogRecordLevel::warning, message, std::move(error), std::move(stackTrace));
}

void Logger::error(const QString& message, std::optional<QString> error, StackTrace stackTrace) {
    log(LogRecordLevel::error, message, std::move(error), std::move(stackTrace));
}

void Logger::log(LogRecordLevel level, const QString& message, std::optional<QString> error,
                 StackTrace stackTrace) {
    // Logging never fails its caller.
    try {
        // Must come before `error` is moved from below. The logger's own frames in this stack are
        // left out later, by `formatLogRecord`.
        if (error && stackTrace.isEmpty())
            stackTrace = captureStackTrace();
        const LogRecord record{level, message, std::move(error), std::move(stackTrace), _output.now()};
        _output.output(level, formatLogRecord(record));
    } catch (const std::exception& e) {
        // Goes to Qt's messages, since logging the failure here could fail again.
        qWarning().noquote() << "logging failed:" << e.what();
    }
}

namespace {

// Lets `isLoggerCreated` answer without calling `logger()`, which would create it.
std::atomic<bool> created{false};

FileLogOutput::Options processLogOptions() {
    created = true;
    // The empty clock means real time; the delay and line cap keep their defaults.
    return FileLogOutput::Options{FileLogOutput::logsDirectory(), {}};
}

} // namespace

Logger& logger() {
    // Its output moves itself to the UI thread, even when a worker logs first.
    static Logger instance(processLogOptions());
    return instance;
}

bool isLoggerCreated() {
    return created;
}

} // namespace nuvora
