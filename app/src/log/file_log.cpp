#include "log/file_log.h"

#include "log/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace nuvora {

void fileLogInit() {
    fileLogInit(logger(), FileLogOutput::logsDirectory(), logger().output().now().date());
}

void fileLogInit(Logger& log, const QString& logsDirectory, const QDate& today) {
    QDir folder(logsDirectory);
    if (!folder.exists())
        return;
    if (!folder.isReadable()) {
        log.error(QStringLiteral("Error while deleting old logs"),
                  logsDirectory + QStringLiteral(" cannot be read"));
        return;
    }
    const QDate cutOff = today.addDays(-6);
    static const QRegularExpression& datePattern =
        *new QRegularExpression(QStringLiteral("\\d{4}-\\d{2}-\\d{2}"));
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = datePattern.match(name);
        if (!match.hasMatch())
            continue;
        const QDate date = QDate::fromString(match.captured(), QStringLiteral("yyyy-MM-dd"));
        if (!date.isValid() || date >= cutOff)
            continue;
        const QString path = logsDirectory + u'/' + name;
        const QFileInfo entry(path);
        // A failed deletion is left for the next start.
        const bool deleted =
            entry.isDir() && !entry.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        if (deleted)
            log.info(QStringLiteral("Deleted old log file: ") + path);
    }
}

} // namespace nuvora
