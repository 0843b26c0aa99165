#pragma once

// The client's files in a home of their own, and pieces of the engine
// profiles the benchmarks feed the client.

#include "common/app_identity.h"
#include "common/app_path.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace nuvora::bench {

// Group "0Proxy" over proxies "node 0" … "node <proxies - 1>", then `rules`
// rules ending in MATCH, a third of them direct.
inline void appendGroupAndRules(QByteArray& out, int proxies, int rules) {
    out += "proxy-groups:\n  - name: 0Proxy\n    type: select\n    proxies:\n";
    for (int i = 0; i < proxies; ++i)
        out += QStringLiteral("      - \"node %1\"\n").arg(i).toUtf8();
    out += "rules:\n";
    for (int i = 0; i < rules - 1; ++i)
        out += QStringLiteral("  - DOMAIN-SUFFIX,site%1.example.com,%2\n")
                   .arg(i)
                   .arg(i % 3 == 0 ? QStringLiteral("DIRECT") : QStringLiteral("0Proxy"))
                   .toUtf8();
    out += "  - MATCH,0Proxy\n";
}

// Points the client's files at `home`, never the user's; before the
// application object exists.
inline void useHome(const QString& home) {
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
}

// Names the application, as the client's start-up does first; false (the
// reason printed) when it cannot be named.
inline bool nameApplication() {
    if (const auto problem = nuvora::setUpAppIdentity()) {
        std::fprintf(stderr, "%s\n", qPrintable(*problem));
        return false;
    }
    return true;
}

// Writes profile `id`'s file where the client keeps it; its path, or none
// when it cannot be written.
inline QString writeProfile(const QString& id, const QByteArray& yaml) {
    const QString path = nuvora::appPath().getProfilePath(id).data.value();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(yaml) < 0)
        return {};
    return path;
}

// Gives the file a new modification time (and so a new status-change time),
// outside any timed part, so the next reading of it is not served from what
// the client kept of the last one.
inline void markChanged(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) ||
        !file.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime))
        std::exit(1);
}

} // namespace nuvora::bench
