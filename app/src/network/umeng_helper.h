#pragma once

// Usage events of the screens: the event catalogue (ids and parameter keys
// spelled exactly as the analytics service expects them, irregular letters
// included) and the senders.

#include "common/analytics_sink.h"
#include "enum/enum_traits.h"
#include "network/domain/account_profile.h"

#include <QString>

#include <optional>

namespace nuvora {

class KvStores;

// The event ids screens pass as a value; each id text is the member's name.
NUVORA_ENUM(UmEventType, Um_Event_ContentFavorite, Um_Event_ContentUnfavorite);

namespace um_events {
inline const QString modularClick = QStringLiteral("Um_Event_ModularClick");
inline const QString vipClick = QStringLiteral("Um_Event_Vipclick");
inline const QString vipFailed = QStringLiteral("Um_Event_VipFailed");
inline const QString vipSuccess = QStringLiteral("Um_Event_VipSuc");
inline const QString contentShare = QStringLiteral("Um_Event_Contentshare");
inline const QString loginSuccess = QStringLiteral("Um_Event_LoginSuc");
inline const QString loginFailed = QStringLiteral("Um_Event_LoginFailed");
inline const QString registerSuccess = QStringLiteral("Um_Event_RegisterSuc");
inline const QString registerFailed = QStringLiteral("Um_Event_RegisterFailed");
} // namespace um_events

// The member entry points' location texts.
namespace um_vip_locations {
inline const QString homeMemberCentre = QStringLiteral("首页会员中心");
inline const QString homeBottomBar = QStringLiteral("首页底部栏");
inline const QString homeUpgrade = QStringLiteral("首页会员升级");
inline const QString memberPageOpenGold = QStringLiteral("会员页开通黄金会员");
inline const QString memberPageRenewGold = QStringLiteral("会员页续费黄金会员");
inline const QString memberPageHeader = QStringLiteral("会员页头部");
} // namespace um_vip_locations

// The id text of `type`.
QString umEventId(UmEventType type);

// The parameter sets, keys in the catalogue's order.
AnalyticsParams umVipClickParams(const QString& userId, const QString& level, const QString& location);
AnalyticsParams umVipFailedParams(const QString& reason, const QString& userId, const QString& level);
AnalyticsParams umVipSuccessParams(const QString& userId, const QString& level, const QString& date,
                                   const QString& money, const QString& type);
AnalyticsParams umModularClickParams(const QString& buttonName, const QString& userId, const QString& level);
AnalyticsParams umContentEventParams(const QString& category, const QString& contentId, const QString& name,
                                     const QString& tag, const QString& userId, const QString& level);
AnalyticsParams umLoginFailedParams(const QString& reason);
AnalyticsParams umLoginSuccessParams(const QString& type, const QString& userId);
AnalyticsParams umRegisterSuccessParams(const QString& type, const QString& userId);

// Hands usage events to the analytics sink. Every sender is fire-and-forget and
// never fails its caller.
class UmengHelper final {
public:
    // `stores`: where the cached account profile is read (its encrypted store).
    UmengHelper(AnalyticsSink& sink, KvStores& stores)
        : _sink(sink)
        , _stores(stores) {}
    UmengHelper(const UmengHelper&) = delete;
    UmengHelper& operator=(const UmengHelper&) = delete;

    // Any catalogue event by its id text.
    void send(const QString& id, const AnalyticsParams& params);
    // Sends the type's id with `params`.
    void onEvent(UmEventType type, const AnalyticsParams& params);
    void trackVipClick(const QString& userId, const QString& level,
                       const QString& location = um_vip_locations::homeMemberCentre);
    // A missing id or level comes from the cached profile (none cached: "" and "0").
    void trackVipFailed(const QString& reason, std::optional<QString> userId = std::nullopt,
                        std::optional<QString> level = std::nullopt);
    // A missing id or level comes from the cached profile (none cached: "" and "0").
    void trackVipSuccess(std::optional<QString> userId, std::optional<QString> level, const QString& date,
                         const QString& money, const QString& type);

    // The profile kept under "profile" of the encrypted store; none when it is
    // missing, empty or unreadable, or the store is not open yet. Never
    // removes the entry: its owner decides about unreadable text.
    std::optional<AccountProfile> _readCachedProfile() const;

private:
    // The given id and level, each filled from the cached profile when missing.
    std::pair<QString, QString> userIdAndLevel(std::optional<QString> userId,
                                               std::optional<QString> level) const;

    AnalyticsSink& _sink;
    KvStores& _stores;
};

// The process-wide helper over `analyticsSink()` and `kvStores()`.
UmengHelper& umengHelper();

} // namespace nuvora
