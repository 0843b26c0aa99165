#pragma once

// A profile: one engine configuration file the client can apply, downloaded
// from a subscription address or saved from a text, and its record in the
// settings. The file operations live in storage/profile_files.h.

#include "enum/enums.h"
#include "models/clash_config.h"
#include "models/record.h"
#include "models/settings_parts.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <optional>
#include <set>

namespace nuvora {

struct OverrideRule {
    OverrideRuleType type = OverrideRuleType::added;
    QList<Rule> overrideRules;
    QList<Rule> addedRules;
    NUVORA_RECORD(OverrideRule, NUVORA_F(type), NUVORA_F(overrideRules), NUVORA_F(addedRules))

    // The list that `type` puts in force.
    const QList<Rule>& rules() const {
        return type == OverrideRuleType::override ? overrideRules : addedRules;
    }
};

// The profile's own rules, combined with the configuration's rules as `rule.type` says.
struct OverrideData {
    bool enable = false;
    OverrideRule rule;
    NUVORA_RECORD(OverrideData, NUVORA_F(enable), NUVORA_F(rule))

    // The rule lines in force: none while disabled, else the values of `rule.rules()` in order.
    QList<QString> runningRule() const;
};

struct Profile {
    QString id; // the file name stem; see AppPath::getProfilePath
    std::optional<QString> label;
    std::optional<QString> currentGroupName;
    QString url;
    std::optional<QDateTime> lastUpdateDate; // local time of the last successful save of the file
    std::chrono::microseconds autoUpdateDuration = std::chrono::hours(24);
    std::optional<SubscriptionInfo> subscriptionInfo;
    bool autoUpdate = true;
    QMap<QString, QString> selectedMap; // group name to the proxy chosen in it
    std::set<QString> unfoldSet;        // groups shown expanded
    OverrideData overrideData;
    bool isUpdating = false;
    NUVORA_RECORD(Profile,
                  NUVORA_F(id).required(),
                  NUVORA_F(label),
                  NUVORA_F(currentGroupName),
                  NUVORA_F(url),
                  NUVORA_F(lastUpdateDate),
                  NUVORA_F(autoUpdateDuration).required(),
                  NUVORA_F(subscriptionInfo),
                  NUVORA_F(autoUpdate),
                  NUVORA_F(selectedMap),
                  NUVORA_F(unfoldSet),
                  NUVORA_F(overrideData),
                  NUVORA_F(isUpdating).notWritten().notRead())

    struct NormalArgs {
        // Default initializers, so a designated list may leave any of them out.
        std::optional<QString> id{}; // the current time in milliseconds since the epoch when absent
        std::optional<QString> label{};
        QString url{};
    };
    // A new profile with the defaults: `Profile::normal({.url = address})`.
    static Profile normal(NormalArgs args);
    static Profile normal() { return normal(NormalArgs{}); }

    // Whether the automatic update should download this profile at `now`:
    // it takes part, has an address, and was never saved or is older than its interval.
    bool isDueForUpdate(const QDateTime& now) const;
};

} // namespace nuvora
