#pragma once

#include "log/file_log_output.h"

#include "support/temp_env.h"

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace nuvora::test {

// A settable clock for the logging classes.
struct FakeClock {
    std::shared_ptr<QDateTime> time = std::make_shared<QDateTime>(QDate(2024, 3, 10), QTime(12, 0, 0, 250));
    std::function<QDateTime()> function() const {
        return [time = time] { return *time; };
    }
    void set(const QDateTime& value) { *time = value; }
};

inline QString testLogsDir() {
    return TempEnv::current()->root() + QStringLiteral("/documents/logs");
}

inline FileLogOutput::Options testOptions(const FakeClock& clock,
                                          std::chrono::milliseconds quiet = std::chrono::seconds(30),
                                          qsizetype cap = 5000) {
    return FileLogOutput::Options{testLogsDir(), clock.function(), quiet, cap};
}

// The file's lines, without the final empty one; empty when there is no file.
inline QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace nuvora::test
