/*
 * Turns one log record into finished text lines and does no file work itself. Error text and
 * frames are added only when the record carries an error; time and message lines come in either
 * case.
 */
#include "log/log_record.h"

#include <QRegularExpression>

namespace nuvora {

QString logLevelEmoji(LogRecordLevel level) {
    switch (level) {
    case LogRecordLevel::trace:
        return {};
    case LogRecordLevel::debug:
        return QStringLiteral("🐛");
    case LogRecordLevel::info:
        return QStringLiteral("💡");
    case LogRecordLevel::warning:
        return QStringLiteral("\u26A0\uFE0F");
    case LogRecordLevel::error:
        return QStringLiteral("⛔");
    case LogRecordLevel::fatal:
        return QStringLiteral("👾");
    }
    return {};
}

QStringList formatLogRecord(const LogRecord& record) {
    QStringList lines;
    if (record.error) {
        lines << record.error->split(u'\n');
        // A frame may come numbered already ("#3  main ..."); it is renumbered.
        // Never destroyed: the process-wide logger flushes from its own destructor,
        // which may run after function-local statics are gone.
        static const QRegularExpression& numbering =
            *new QRegularExpression(QStringLiteral("^\\s*(#\\d*)?\\s*"));
        int position = 0;
        for (const QString& frame : record.stackTrace) {
            // The cap counts frames kept, not frames seen: skipped ones leave `position`
            // unchanged, so "#3  nuvora::Logger::log" followed by "#4  main" gives just "#0
            // main".
            if (position == maxLogStackFrames)
                break;
            QString text = frame;
            text.remove(numbering);
            if (text.trimmed().isEmpty() || isLoggingFrame(text))
                continue;
            lines << u'#' + QString::number(position++) + QStringLiteral("   ") + text;
        }
    }
    lines << record.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QString prefix = logLevelEmoji(record.level) + u' ';
    // An empty message still splits into one empty part, so a record has at least one message
    // line; at trace level the prefix is a lone space.
    for (const QString& line : record.message.split(u'\n'))
        lines << prefix + line;
    return lines;
}

} // namespace nuvora
