#pragma once

#include <QDate>
#include <QString>

namespace nuvora {

class Logger;

// Start-up pruning of the logs folder: deletes every entry whose name holds a
// date (yyyy-MM-dd) more than six days before today, so today's file and the six
// days before remain. Entries without a date (the "upload" folder) stay.
void fileLogInit();
void fileLogInit(Logger& log, const QString& logsDirectory, const QDate& today);

} // namespace nuvora
