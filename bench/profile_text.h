#pragma once

// Pieces of the engine profiles the benchmarks feed the client.

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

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
