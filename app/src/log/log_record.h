#pragma once

#include "log/stack_trace.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvora {

// Levels of the file log, lowest first. The client writes debug to error.
enum class LogRecordLevel { trace, debug, info, warning, error, fatal };

// One record of the file log. `error` is present only for records that carry
// an error; only those get error lines and stack frames.
struct LogRecord {
    LogRecordLevel level = LogRecordLevel::info;
    QString message;
    std::optional<QString> error;
    StackTrace stackTrace;
    QDateTime time;
};

// The most stack frames a record shows.
inline constexpr int maxLogStackFrames = 20;

// The emoji that starts each message line ("" for trace).
QString logLevelEmoji(LogRecordLevel level);

// The lines of a record in file layout, without line feeds: the error's lines,
// up to 20 "#N   frame" lines, the time line, then the message lines each
// prefixed with the level emoji and a space.
QStringList formatLogRecord(const LogRecord& record);

} // namespace nuvora
