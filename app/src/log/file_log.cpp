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
    // Only the client's own files: the daily logs and upload archives (should
    // one lie here). Never a folder, a link or another program's file: on
    // Windows the folder sits in the user's Documents.
    static const QRegularExpression& ownName =
        *new QRegularExpression(QStringLiteral("^app-(\\d{4}-\\d{2}-\\d{2})(?:\\.log|-\\d{6}\\.zip)$"));
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = ownName.match(name);
        if (!match.hasMatch())
            continue;
        const QDate date = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
        if (!date.isValid() || date >= cutOff)
            continue;
        const QString path = logsDirectory + u'/' + name;
        const QFileInfo entry(path);
        if (entry.isSymLink() || !entry.isFile())
            continue;
        // A failed deletion is left for the next start.
        if (QFile::remove(path))
            log.info(QStringLiteral("Deleted old log file: ") + path);
    }
}

} // namespace nuvora
