#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <nlohmann/json.hpp>

namespace nuvora::test {

// The file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Live engine processes whose environment has HOME=`home` (zombies not counted).
inline int enginesUnder(const QString& home) {
    const QByteArray entry = "HOME=" + QFile::encodeName(home);
    int count = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z")
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid))
                .symLinkTarget()
                .endsWith(QStringLiteral("/BrambletCore")) &&
            readFile(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0').contains(entry))
            ++count;
    }
    return count;
}

// Writes `bytes` to `path`, creating its folder; a file that cannot be written fails the test.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// JSON text as the records read it (keys kept in their order).
inline nlohmann::ordered_json parse(const char* text) {
    return nlohmann::ordered_json::parse(text);
}

} // namespace nuvora::test
