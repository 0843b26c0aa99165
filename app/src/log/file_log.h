#pragma once

#include <QDate>
#include <QString>

namespace nuvora {

class Logger;

// Start-up pruning of the logs folder: deletes the client's own files in it
// ("app-yyyy-MM-dd.log", and "app-yyyy-MM-dd-HHmmss.zip" archives) dated more
// than six days before today, so today's file and the six days before remain.
// Folders (such as "upload"), links and other files always stay.
void fileLogInit();
void fileLogInit(Logger& log, const QString& logsDirectory, const QDate& today);

} // namespace nuvora
