/*
 * Decodes notices, the coin ledger and the order history from JSON. Each fromJson first rejects
 * anything but an object, then passes its members one by one through readLenient, or through
 * checkLenient when only the kind matters. Lists go through lenientList, which calls the fromJson
 * of the element type, so an error in one element travels up and fails the whole answer.
 */
#include "network/domain/content.h"

#include <string>

namespace nuvora {

namespace {

// One member of a lenient record: absent or null keeps the default.
template <typename T>
void readLenient(const Json& json, const char* key, T& into) {
    // The target is left untouched on this path, so the default is whatever the struct's
    // initializer gave it.
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return;
    try {
        into = nuvora::fromJson<T>(*it);
    } catch (const DecodeError& e) {
        // Puts the key in front so the message tells which member failed, as in "amount: ...".
        throw DecodeError(std::string(key) + ": " + e.what());
    }
}

// A member read for its kind only; its value is not kept.
template <typename T>
void checkLenient(const Json& json, const char* key) {
    // A value of the wrong kind still throws, so a record can be rejected for a member it does not
    // keep.
    T ignored{};
    readLenient(json, key, ignored);
}

void requireObject(const Json& json) {
    if (!json.is_object())
        detail::wrongKind("an object", json);
}

// The elements of "list" that are objects, in order; no list is an empty one.
template <typename Item>
QList<Item> lenientList(const Json& json) {
    QList<Item> items;
    const auto it = json.find("list");
    // More forgiving than readLenient: a "list" of the wrong kind gives an empty list and does not
    // throw.
    if (it == json.end() || !it->is_array())
        return items;
    for (const Json& element : *it) {
        // From [{}, 5, null] one item remains, with all its defaults; the 5 and the null are
        // skipped.
        if (element.is_object())
            items.append(Item::fromJson(element));
    }
    return items;
}

} // namespace

NotificationItem NotificationItem::fromJson(const Json& json) {
    requireObject(json);
    NotificationItem item;
    readLenient(json, "id", item.id);
    readLenient(json, "notificationId", item.notificationId);
    readLenient(json, "title", item.title);
    readLenient(json, "content", item.content);
    readLenient(json, "type", item.type);
    readLenient(json, "deeplink", item.deeplink);
    readLenient(json, "extraJson", item.extraJson);
    readLenient(json, "isRead", item.isRead);
    readLenient(json, "readAt", item.readAt);
    readLenient(json, "createdAt", item.createdAt);
    return item;
}

NotificationInfo NotificationInfo::fromJson(const Json& json) {
    requireObject(json);
    return {lenientList<NotificationItem>(json)};
}

CoinLogItem CoinLogItem::fromJson(const Json& json) {
    requireObject(json);
    CoinLogItem item;
    checkLenient<double>(json, "id");
    checkLenient<double>(json, "userId");
    readLenient(json, "amount", item.amount);
    checkLenient<double>(json, "balance");
    readLenient(json, "type", item.type);
    readLenient(json, "remark", item.remark);
    readLenient(json, "createdAt", item.createdAt);
    return item;
}

CoinLogResponse CoinLogResponse::fromJson(const Json& json) {
    requireObject(json);
    CoinLogResponse response;
    readLenient(json, "coins", response.coins);
    response.list = lenientList<CoinLogItem>(json);
    return response;
}

PayOrderItem PayOrderItem::fromJson(const Json& json) {
    requireObject(json);
    PayOrderItem item;
    checkLenient<double>(json, "id");
    checkLenient<QString>(json, "orderNo");
    readLenient(json, "packageName", item.packageName);
    readLenient(json, "amount", item.amount);
    readLenient(json, "currency", item.currency);
    readLenient(json, "status", item.status);
    readLenient(json, "createdAt", item.createdAt);
    readLenient(json, "paidAt", item.paidAt);
    return item;
}

PayOrderList PayOrderList::fromJson(const Json& json) {
    requireObject(json);
    PayOrderList page;
    // Read as sent and not derived from the list, so skipped entries do not lower it.
    readLenient(json, "total", page.total);
    page.list = lenientList<PayOrderItem>(json);
    return page;
}

} // namespace nuvora
