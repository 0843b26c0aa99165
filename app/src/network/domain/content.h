#pragma once

// The service's content and the user's histories. The guide, announcements and
// the update check are value records read strictly; notices, the coin ledger
// and the order history are plain records read leniently (every field has a
// default, list entries that are not objects are skipped) and have no writer,
// value equality or text form.

#include "models/record.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace nuvora {

struct Navigation {
    int id = 0;
    QString name;
    QString icon;
    QString url;
    QString openType;
    int isSensitive = 0;
    NUVORA_RECORD(Navigation,
                  NUVORA_F(id).required(),
                  NUVORA_F(name).required(),
                  NUVORA_F(icon).required(),
                  NUVORA_F(url).required(),
                  NUVORA_F(openType).required(),
                  NUVORA_F(isSensitive).required())
};

struct GuideCatalog {
    int id = 0;
    QString icon;
    QString name;
    QList<Navigation> navigations;
    NUVORA_RECORD(GuideCatalog,
                  NUVORA_F(id).required(),
                  NUVORA_F(icon).required(),
                  NUVORA_F(name).required(),
                  NUVORA_F(navigations).required())
};

// "v1/navigation".
struct GuideInfo {
    QList<GuideCatalog> list;
    NUVORA_RECORD(GuideInfo, NUVORA_F(list).required())
};

struct Announcement {
    int id = 0;
    QString title;
    QString type;
    QString content;
    int dialog = 0;
    NUVORA_RECORD(Announcement,
                  NUVORA_F(id).required(),
                  NUVORA_F(title).required(),
                  NUVORA_F(type).required(),
                  NUVORA_F(content).required(),
                  NUVORA_F(dialog))
};

// "v1/announcements".
struct AnnouncementInfo {
    QList<Announcement> list;
    NUVORA_RECORD(AnnouncementInfo, NUVORA_F(list))
};

// "v1/check-update".
struct UpdateConfig {
    bool needUpdate = false;
    bool forceUpdate = false;
    QString downloadUrl;
    QString latestVersion;
    NUVORA_RECORD(UpdateConfig,
                  NUVORA_F(needUpdate),
                  NUVORA_F(forceUpdate),
                  NUVORA_F(downloadUrl),
                  NUVORA_F(latestVersion))
};

// The lenient readers below throw DecodeError only for a present value of the
// wrong JSON kind, which fails the item and with it the whole record.

struct NotificationItem {
    std::int64_t id = 0;
    std::int64_t notificationId = 0;
    QString title;
    QString content;
    QString type;
    QString deeplink;
    QString extraJson; // carried as text, never parsed
    int isRead = 0;
    QString readAt;
    QString createdAt;

    static NotificationItem fromJson(const Json& json);
};

// "v1/notifications".
struct NotificationInfo {
    QList<NotificationItem> list;

    static NotificationInfo fromJson(const Json& json);
};

struct CoinLogItem {
    std::int64_t amount = 0;
    QString type;
    QString remark;
    QString createdAt;

    static CoinLogItem fromJson(const Json& json);
};

// "v2/coins/logs".
struct CoinLogResponse {
    std::int64_t coins = 0;
    QList<CoinLogItem> list;

    static CoinLogResponse fromJson(const Json& json);
};

struct PayOrderItem {
    QString packageName;
    double amount = 0.0;
    QString currency;
    int status = 0;
    QString createdAt;
    QString paidAt;

    static PayOrderItem fromJson(const Json& json);
};

// "v1/pay/orders": one page.
struct PayOrderList {
    std::int64_t total = 0;
    QList<PayOrderItem> list;

    static PayOrderList fromJson(const Json& json);
};

} // namespace nuvora
