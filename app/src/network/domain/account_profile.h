/*
 * Holds the account answer as three nested records. AccountProfile requires both a user and a
 * device part, and each part names its own required members, so the profile is read as a whole or
 * not at all. The only member function, isMember(), is computed from the level and is not part of
 * the JSON.
 */
#pragma once

// The signed-in user as the account service describes it ("v1/profile"); kept
// in the encrypted store under "profile". Copies are plain copy-and-modify
// (the coin refresh replaces `user.coins` only).

#include "models/record.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace nuvora {

// Everything is required except the two rest dates.
struct UserInfo {
    int id = 0;
    QString username;
    QString nickname;
    QString avatar;
    QString email;
    QString countryCode;
    QString phone;
    // isMember() depends on this alone: 0 and negative levels are not members, 1 and up are.
    int level = 0;
    // 64 bits wide, as are the traffic counters in DeviceInfo, because an int ends at 2147483647.
    std::int64_t packageBandwidth = 0;
    std::int64_t usedBandwidth = 0;
    // Optional, so an absent date stays distinct from an empty text. Both dates are kept as text
    // and not parsed here.
    std::optional<QString> bandwidthRestDate;
    std::optional<QString> levelRestDate;
    int coins = 0;
    bool isAnonymous = false;
    NUVORA_RECORD(UserInfo,
                  NUVORA_F(id).required(),
                  NUVORA_F(username).required(),
                  NUVORA_F(nickname).required(),
                  NUVORA_F(avatar).required(),
                  NUVORA_F(email).required(),
                  NUVORA_F(countryCode).required(),
                  NUVORA_F(phone).required(),
                  NUVORA_F(level).required(),
                  NUVORA_F(packageBandwidth).required(),
                  NUVORA_F(usedBandwidth).required(),
                  NUVORA_F(bandwidthRestDate),
                  NUVORA_F(levelRestDate),
                  NUVORA_F(coins).required(),
                  NUVORA_F(isAnonymous).required())

    // A member exactly when the level is above 0.
    bool isMember() const { return level > 0; }
};

// All nine members are required; there is no optional one as in UserInfo.
struct DeviceInfo {
    int id = 0;
    QString deviceId;
    QString selfInviteCode;
    QString bindInviteCode;
    int inviteCount = 0;
    std::int64_t freeTime = 0;
    std::int64_t connectTime = 0;
    std::int64_t dailyTraffic = 0;
    std::int64_t dailyTrafficLimit = 0;
    NUVORA_RECORD(DeviceInfo,
                  NUVORA_F(id).required(),
                  NUVORA_F(deviceId).required(),
                  NUVORA_F(selfInviteCode).required(),
                  NUVORA_F(bindInviteCode).required(),
                  NUVORA_F(inviteCount).required(),
                  NUVORA_F(freeTime).required(),
                  NUVORA_F(connectTime).required(),
                  NUVORA_F(dailyTraffic).required(),
                  NUVORA_F(dailyTrafficLimit).required())
};

// Both halves are required, so code holding a decoded profile need not check whether one is
// present.
struct AccountProfile {
    UserInfo user;
    DeviceInfo device;
    NUVORA_RECORD(AccountProfile, NUVORA_F(user).required(), NUVORA_F(device).required())
};

} // namespace nuvora
