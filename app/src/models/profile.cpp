/*
 * Reads quota headers, selects the rule lines in force, creates profiles and decides when one is
 * due for download. The functions keep no state between calls. A profile from normal() has no
 * lastUpdateDate and autoUpdate on, so once it has an address isDueForUpdate() returns true until
 * a date is set.
 */
#include "models/profile.h"

#include <QStringList>

#include <map>

namespace nuvora {

SubscriptionInfo SubscriptionInfo::formHString(const std::optional<QString>& header) {
    if (!header)
        return {};
    std::map<QString, std::optional<qint64>> values;
    for (const QString& rawPart : header->split(u';')) {
        const QStringList pieces = rawPart.trimmed().split(u'=');
        if (pieces.size() < 2)
            continue; // no "=": nothing to read, e.g. after a trailing ";"
        bool ok = false;
        const qint64 number = pieces.at(1).toLongLong(&ok, 10);
        // A failed parse is stored too, so it replaces an earlier value: "total=5; total=x" leaves
        // nullopt, which valueOf turns into 0.
        values[pieces.at(0)] = ok ? std::optional<qint64>(number) : std::nullopt;
    }
    const auto valueOf = [&](const QString& key) -> qint64 {
        const auto it = values.find(key);
        return it == values.end() ? 0 : it->second.value_or(0);
    };
    return {valueOf(QStringLiteral("upload")),
            valueOf(QStringLiteral("download")),
            valueOf(QStringLiteral("total")),
            valueOf(QStringLiteral("expire"))};
}

QList<QString> OverrideData::runningRule() const {
    QList<QString> out;
    if (!enable)
        return out;
    for (const Rule& r : rule.rules())
        out.append(r.value);
    return out;
}

Profile Profile::normal(NormalArgs args) {
    Profile profile;
    profile.id = args.id ? *args.id : QString::number(QDateTime::currentMSecsSinceEpoch());
    profile.label = std::move(args.label);
    profile.url = std::move(args.url);
    return profile;
}

bool Profile::isDueForUpdate(const QDateTime& now) const {
    if (!autoUpdate || url.isEmpty())
        return false;
    if (!lastUpdateDate)
        return true;
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(autoUpdateDuration);
    // The comparison is strict: with 24 hours (86400000 ms), a profile saved exactly that long ago
    // is not yet due.
    return lastUpdateDate->addMSecs(interval.count()) < now;
}

} // namespace nuvora
