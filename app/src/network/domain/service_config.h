/*
 * Plain records nest into one tree: ConfigWarp holds a ServiceConfig, which holds one record per
 * area, and InviteSteps sits inside Member. Each struct names its fields a second time in
 * NUVORA_RECORD, so a new field needs both a declaration with its default and an entry in that
 * list. Nothing here checks ranges or texts, so a reader has to expect empty addresses and zero
 * amounts.
 */
#pragma once

// The configuration the account service publishes to steer the client. Every
// part is optional: a missing part or value takes its default, so an empty
// object is a valid configuration.

#include "models/record.h"

#include <QString>

namespace nuvora {

struct InviteSteps {
    // Unlike the other numbers here this one does not start at 0, so a published 23 and a missing
    // value look the same to a reader.
    int target = 23;
    QString lt;
    QString eq;
    QString gt;
    NUVORA_RECORD(InviteSteps, NUVORA_F(target), NUVORA_F(lt), NUVORA_F(eq), NUVORA_F(gt))
};

struct Member {
    // The only amount that can hold a fraction. Its default is 0.0, so code that divides by it has
    // to test for zero first.
    double coinExchangeRate = 0.0;
    QString guideMsg;
    QString renewMsg;
    int inviteRewardThreshold = 0;
    int inviteRewardCoins = 0;
    int inviteRewardUserThreshold = 0;
    int freeVipcoinThreshold = 0;
    QString coinExchangeVipName;
    int coinExchangeVipPrice = 0;
    InviteSteps inviteSteps;
    NUVORA_RECORD(Member,
                  NUVORA_F(coinExchangeRate),
                  NUVORA_F(guideMsg),
                  NUVORA_F(renewMsg),
                  NUVORA_F(inviteRewardThreshold),
                  NUVORA_F(inviteRewardCoins),
                  NUVORA_F(inviteRewardUserThreshold),
                  NUVORA_F(freeVipcoinThreshold),
                  NUVORA_F(coinExchangeVipName),
                  NUVORA_F(coinExchangeVipPrice),
                  NUVORA_F(inviteSteps))
};

struct VIP {
    QString png;
    NUVORA_RECORD(VIP, NUVORA_F(png))
};

struct Promotion {
    QString inviteUrl;
    QString promotionRulesUrl;
    NUVORA_RECORD(Promotion, NUVORA_F(inviteUrl), NUVORA_F(promotionRulesUrl))
};

struct Urls {
    QString contact;
    QString help;
    QString avatar;
    QString homepage;
    QString privacy;
    QString terms;
    QString service;
    NUVORA_RECORD(Urls,
                  NUVORA_F(contact),
                  NUVORA_F(help),
                  NUVORA_F(avatar),
                  NUVORA_F(homepage),
                  NUVORA_F(privacy),
                  NUVORA_F(terms),
                  NUVORA_F(service))
};

struct Nodes {
    bool allowAnonymous = false;
    NUVORA_RECORD(Nodes, NUVORA_F(allowAnonymous))
};

struct Debug {
    // Both flags start as false, so a configuration without this part turns neither of them on.
    bool on = false;
    bool autoUploadLog = false;
    NUVORA_RECORD(Debug, NUVORA_F(on), NUVORA_F(autoUploadLog))
};

struct ServiceConfig {
    Member member;
    VIP vip;
    Promotion promotion;
    Urls urls;
    Nodes nodes;
    Debug debug;
    NUVORA_RECORD(ServiceConfig,
                  NUVORA_F(member),
                  NUVORA_F(vip),
                  NUVORA_F(promotion),
                  NUVORA_F(urls),
                  NUVORA_F(nodes),
                  NUVORA_F(debug))
};

// The data of "v1/conf"; kept in the encrypted store under "config".
struct ConfigWarp {
    // The settings sit one level down: a reader goes through conf.member or conf.urls.
    ServiceConfig conf;
    NUVORA_RECORD(ConfigWarp, NUVORA_F(conf))
};

} // namespace nuvora
