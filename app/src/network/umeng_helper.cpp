/*
 * Turns screen actions into usage events and hands them to the analytics sink. Free functions pair
 * values with their parameter keys; the class joins such a set to an event id and passes both
 * through `send`, the one place that reaches the sink. The two senders that accept a missing user
 * id or level first fill the gap from the account profile cached in the encrypted store. Without a
 * profile they use fixed texts, so the event still goes out.
 */
#include "network/umeng_helper.h"

#include "models/json.h"
#include "storage/kv_stores.h"
#include "storage/store_values.h"

#include <exception>

namespace nuvora {

namespace {

const QString homePage = QStringLiteral("首页");
const QString unknownLevel = QStringLiteral("0");

} // namespace

QString umEventId(UmEventType type) {
    const std::string_view name = enumName(type);
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

AnalyticsParams umVipClickParams(const QString& userId, const QString& level, const QString& location) {
    return {{"Um_Key_VipLocation", location}, {"Um_Key_UserlD", userId}, {"Um_Key_UserLevel", level}};
}

AnalyticsParams umVipFailedParams(const QString& reason, const QString& userId, const QString& level) {
    return {{"Um_Key_Reasons", reason}, {"Um_Key_UserlD", userId}, {"Um_Key_UserLevel", level}};
}

AnalyticsParams umVipSuccessParams(const QString& userId, const QString& level, const QString& date,
                                   const QString& money, const QString& type) {
    return {{"Um_Key_VipType", type},
            {"Um_Key_VipMoney", money},
            {"Um_Key_VipDate", date},
            {"Um_Key_UserlD", userId},
            {"Um_Key_UserLevel", level}};
}

AnalyticsParams umModularClickParams(const QString& buttonName, const QString& userId, const QString& level) {
    return {{"Um_Key_ButtonName", buttonName},
            {"Um_Key_SourcePage", homePage},
            {"Um_Key_SourceLocation", homePage},
            {"Um_Key_UserlD", userId},
            {"Um_Key_UserLevel", level}};
}

// Neither publisher key has an argument behind it, yet both belong to the set, so a content event
// carries eight entries whatever the caller knows.
AnalyticsParams umContentEventParams(const QString& category, const QString& contentId, const QString& name,
                                     const QString& tag, const QString& userId, const QString& level) {
    return {
        {"Um_Key_ContentName", name}, {"Um_Key_ContentiD", contentId},   {"Um_Key_Contentcategory", category},
        {"Um_Key_ContentTag", tag},   {"Um_Key_PublisherlD", QString()}, {"Um_Key_PublisherType", QString()},
        {"Um_Key_UserlD", userId},    {"Um_Key_UserLevel", level}};
}

AnalyticsParams umLoginFailedParams(const QString& reason) {
    return {{"Um_Key_Reasons", reason}};
}

// The user key here is spelled with a small i (`UseriD`), while the VIP, modular and content sets
// use a small L (`UserlD`). They are different keys, so the sets cannot share one constant.
AnalyticsParams umLoginSuccessParams(const QString& type, const QString& userId) {
    return {{"Um_Key_LoginType", type}, {"Um_Key_UseriD", userId}};
}

AnalyticsParams umRegisterSuccessParams(const QString& type, const QString& userId) {
    return {{"Um_Key_RegisterType", type}, {"Um_Key_UseriD", userId}};
}

void UmengHelper::send(const QString& id, const AnalyticsParams& params) {
    // The sink promises not to throw; a broken one still must not fail a screen.
    try {
        _sink.onEvent(id, params);
    } catch (const std::exception&) {
    }
}

void UmengHelper::onEvent(UmEventType type, const AnalyticsParams& params) {
    send(umEventId(type), params);
}

void UmengHelper::trackVipClick(const QString& userId, const QString& level, const QString& location) {
    send(um_events::vipClick, umVipClickParams(userId, level, location));
}

void UmengHelper::trackVipFailed(const QString& reason, std::optional<QString> userId,
                                 std::optional<QString> level) {
    const auto [id, userLevel] = userIdAndLevel(std::move(userId), std::move(level));
    send(um_events::vipFailed, umVipFailedParams(reason, id, userLevel));
}

void UmengHelper::trackVipSuccess(std::optional<QString> userId, std::optional<QString> level,
                                  const QString& date, const QString& money, const QString& type) {
    const auto [id, userLevel] = userIdAndLevel(std::move(userId), std::move(level));
    send(um_events::vipSuccess, umVipSuccessParams(id, userLevel, date, money, type));
}

std::pair<QString, QString> UmengHelper::userIdAndLevel(std::optional<QString> userId,
                                                        std::optional<QString> level) const {
    // With both given, the encrypted store is not touched. Only a missing optional counts as a
    // gap: an empty text that was passed in is kept.
    if (userId && level)
        return {*userId, *level};
    const std::optional<AccountProfile> profile = _readCachedProfile();
    if (!userId)
        userId = profile ? QString::number(profile->user.id) : QString();
    // Each half is filled on its own. For id "42" with no level, a cached level of 3 gives {"42",
    // "3"}; without a profile the result is {"42", "0"}.
    if (!level)
        level = profile ? QString::number(profile->user.level) : unknownLevel;
    return {*userId, *level};
}

std::optional<AccountProfile> UmengHelper::_readCachedProfile() const {
    // Opening the store and parsing both stay inside this try, because the senders run the lookup
    // before `send`, whose own guard does not cover it.
    try {
        // Throws until start-up has opened the encrypted store.
        const std::optional<QString> text = EncryptedStoreValues(_stores.encryptedStore()).profile();
        if (!text || text->isEmpty())
            return std::nullopt;
        return fromJsonText<AccountProfile>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

UmengHelper& umengHelper() {
    // Left alive at exit, so an event sent from the destructor of another static still finds a
    // helper.
    static UmengHelper* const helper = new UmengHelper(analyticsSink(), kvStores()); // never destroyed
    return *helper;
}

} // namespace nuvora
