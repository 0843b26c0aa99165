#include "log/logger.h"

#include <QCoreApplication>
#include <QtDebug>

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
        if (error && stackTrace.isEmpty())
            stackTrace = captureStackTrace();
        const LogRecord record{level, message, std::move(error), std::move(stackTrace), _output.now()};
        _output.output(level, formatLogRecord(record));
    } catch (const std::exception& e) {
        qWarning().noquote() << "logging failed:" << e.what();
    }
}

Logger& logger() {
    static Logger instance(FileLogOutput::Options{FileLogOutput::logsDirectory(), {}});
    // Its timer must run on the UI thread, even when a worker logs first.
    static const bool onUiThread = [] {
        if (auto* app = QCoreApplication::instance())
            instance.output().moveToThread(app->thread());
        return true;
    }();
    Q_UNUSED(onUiThread);
    return instance;
}

} // namespace nuvora
