#pragma once

#include "log/file_log_output.h"
#include "log/log_record.h"
#include "log/stack_trace.h"

#include <QString>

#include <optional>

namespace nuvora {

// The file logger. Only what is written through it reaches the daily log file:
// Qt's own messages (qDebug, qWarning, ...), CommonPrint and the engine's output
// never do.
//
// Never log a token, a password, a one-time code or a signed request: there is
// deliberately no operation that prints request headers or bodies.
//
// A record that carries an error (`error` present) also gets stack frames:
// pass `captureStackTrace()` from the catch block; without one the logger takes
// the stack at the call.
class Logger final {
    Q_DISABLE_COPY_MOVE(Logger)

public:
    explicit Logger(FileLogOutput::Options options);

    void debug(const QString& message, std::optional<QString> error = std::nullopt,
               StackTrace stackTrace = {});
    void info(const QString& message, std::optional<QString> error = std::nullopt,
              StackTrace stackTrace = {});
    void warning(const QString& message, std::optional<QString> error = std::nullopt,
                 StackTrace stackTrace = {});
    void error(const QString& message, std::optional<QString> error = std::nullopt,
               StackTrace stackTrace = {});
    void log(LogRecordLevel level, const QString& message, std::optional<QString> error = std::nullopt,
             StackTrace stackTrace = {});

    // Writes what is buffered, waiting for the writer at most 300 ms (for the exit path).
    void flush() { _output.flush(); }
    FileLogOutput& output() { return _output; }

private:
    FileLogOutput _output;
};

// The process-wide logger, created on first use with the real clock and the
// documents directory's "logs" folder (the application must be named by then,
// see setUpAppIdentity).
Logger& logger();

// Whether the process-wide logger exists yet.
bool isLoggerCreated();

} // namespace nuvora
