// The account's own endpoints: profile, configuration, updates, content,
// notices, the catalogue and orders, histories, invitations and uploads.

#include "network/api.h"

#include "log/logger.h"
#include "network/network_instance.h"

#include <QFile>
#include <QFileInfo>

#include <string>
#include <utility>

namespace nuvora {

namespace {

// QString::toStdString gives UTF-8, which is what a JSON string holds, so Chinese nicknames and
// paths survive the conversion.
Json text(const QString& value) {
    return value.toStdString();
}

// An absent value becomes JSON null instead of being dropped, so each argument keeps its place in
// a sharing key: [null,"a"] and ["a",null] stay different.
Json optionalText(const std::optional<QString>& value) {
    return value ? text(*value) : Json(nullptr);
}

// Used only for log lines about refused answers, where the whole reply is the one clue to why the
// service said no.
QString dataText(const Json& data) {
    return QString::fromStdString(data.dump());
}

// The data is an object whose `member` is the boolean true.
bool isTrue(const Json& data, const char* member) {
    if (!data.is_object())
        return false;
    const auto it = data.find(member);
    // The type is tested before the value is read, so 1, "true" and null all count as false here
    // and get<bool> is never asked to convert another type.
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

// Call this from a catch block. The operation's name leads the line, so the many requests that
// share the fetch helpers below can still be told apart in the log.
void logFailure(const QString& name, const std::exception& e) {
    logger().error(name + QStringLiteral(" 网络请求失败"), QString::fromUtf8(e.what()), captureStackTrace());
}

// Value records read strictly through their field table; the plain records
// bring a lenient reader of their own.
template <typename R>
R readRecord(const Json& data) {
    // The branch not taken is discarded at compile time, so a type needs just one of the two
    // readers. A strict reader that throws is caught by the try block in fetchRecord.
    if constexpr (Record<R>)
        return fromJson<R>(data);
    else
        return R::fromJson(data);
}

// Sets only the method and path; callers add a query or a body to the returned value, and every
// other option keeps its default.
RequestOptions request(QByteArray method, QString path) {
    RequestOptions options;
    options.method = std::move(method);
    options.path = std::move(path);
    return options;
}

// One request whose data is read as R; none when the data is not an object
// (no log line) or on any failure (logged under `name`).
template <typename R>
QCoro::Task<std::optional<R>> fetchRecord(Network& network, QString name, RequestOptions options) {
    // The name and options are taken by value because the coroutine's frame must still own them
    // after it suspends. The network is held by reference, so it has to outlive the request.
    try {
        const Response answer = co_await network.fetch(std::move(options));
        if (!answer.data.is_object())
            co_return std::nullopt;
        // Reading stays inside the try block, so an answer that arrives but cannot be decoded ends
        // like a failed request: one log entry and no record.
        co_return readRecord<R>(answer.data);
    } catch (const std::exception& e) {
        logFailure(name, e);
        co_return std::nullopt;
    }
}

// One request answered by the data's `member` being true.
QCoro::Task<bool> fetchTrue(Network& network, QString name, RequestOptions options, const char* member) {
    // False covers three cases: the request failed, the data was no object, or the member was
    // missing or not true. Only the first is logged.
    try {
        const Response answer = co_await network.fetch(std::move(options));
        co_return isTrue(answer.data, member);
    } catch (const std::exception& e) {
        logFailure(name, e);
        co_return false;
    }
}

// Replaces a missing record with the fallback. Callers therefore cannot tell a failure from a
// reply that happens to equal the fallback; use fetchRecord where that difference matters.
template <typename R>
QCoro::Task<R> fetchRecordOr(Network& network, QString name, RequestOptions options, R fallback) {
    std::optional<R> record = co_await fetchRecord<R>(network, std::move(name), std::move(options));
    co_return record ? std::move(*record) : std::move(fallback);
}

// R is the envelope the service sends and must have a member called list that converts to
// QList<Item>. An empty result means either that there are no items or that the fetch failed.
template <typename Item, typename R>
QCoro::Task<QList<Item>> fetchList(Network& network, QString name, RequestOptions options) {
    std::optional<R> record = co_await fetchRecord<R>(network, std::move(name), std::move(options));
    co_return record ? std::move(record->list) : QList<Item>();
}

// Does by hand what fetchRecord does, because a reply that is not an object is logged here, while
// fetchRecord passes over it in silence.
QCoro::Task<std::optional<AccountProfile>> profileOnce(Network& network) {
    try {
        const Response answer = co_await network.get(QStringLiteral("v1/profile"));
        if (!answer.data.is_object()) {
            logger().error(QStringLiteral("getProfile: 返回的数据无效。"));
            co_return std::nullopt;
        }
        co_return fromJson<AccountProfile>(answer.data);
    } catch (const std::exception& e) {
        logFailure(QStringLiteral("getProfile"), e);
        co_return std::nullopt;
    }
}

QCoro::Task<bool> updateProfileOnce(Network& network, Json body) {
    try {
        const Response answer = co_await network.put(QStringLiteral("v1/user/profile"), std::move(body));
        if (isTrue(answer.data, "ok")) {
            logger().info(QStringLiteral("用户资料更新成功"));
            co_return true;
        }
        logger().error(QStringLiteral("用户资料更新失败，回包: ") + dataText(answer.data));
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("更新用户资料时发生异常"), QString::fromUtf8(e.what()),
                       captureStackTrace());
    }
    // Reached both by a refused update and by a caught exception; the success path has already
    // returned.
    co_return false;
}

// The file goes under its base name only; the folders it lies in are the
// user's business.
MultipartBody fileUpload(const QString& path, QList<QPair<QString, QString>> fields = {}) {
    MultipartBody body;
    body.fileField = QStringLiteral("file");
    body.filePath = path;
    body.fields = std::move(fields);
    return body;
}

QCoro::Task<std::optional<QString>> uploadAvatarOnce(Network& network, QString path) {
    // Checked before anything is sent, so a missing file costs no request and gets its own log
    // line.
    if (!QFileInfo::exists(path)) {
        logger().error(QStringLiteral("准备上传的头像文件不存在: ") + path);
        co_return std::nullopt;
    }
    try {
        MultipartBody body = fileUpload(path);
        const Response answer =
            co_await network.postMultipart(QStringLiteral("v1/user/avatar"), std::move(body));
        if (!isTrue(answer.data, "ok")) {
            logger().error(QStringLiteral("头像上传失败，回包: ") + dataText(answer.data));
            co_return std::nullopt;
        }
        // Past the check above the data is known to be an object, so it can be searched directly.
        // The address stays empty when "url" is missing or null, so a successful upload can still
        // answer none.
        std::optional<QString> url;
        if (const auto it = answer.data.find("url"); it != answer.data.end() && !it->is_null())
            url = fromJson<QString>(*it);
        logger().info(QStringLiteral("头像上传成功: ") + url.value_or(QStringLiteral("null")));
        co_return url;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("上传头像时发生异常"), QString::fromUtf8(e.what()),
                       captureStackTrace());
        co_return std::nullopt;
    }
}

QCoro::Task<qint64> unreadCountOnce(Network& network) {
    try {
        const Response answer = co_await network.get(QStringLiteral("v1/notifications/unread-count"));
        if (!answer.data.is_object())
            co_return 0;
        // A missing or null count reads as zero without a log line: {"count":3} gives 3,
        // {"count":null} gives 0. A count of the wrong type that the reader rejects by throwing is
        // logged below and also gives 0.
        const auto count = answer.data.find("count");
        if (count == answer.data.end() || count->is_null())
            co_return 0;
        co_return fromJson<qint64>(*count);
    } catch (const std::exception& e) {
        logFailure(QStringLiteral("getNotificationsUnreadCount"), e);
        co_return 0;
    }
}

QCoro::Task<std::optional<PayResult>> payResultOnce(Network& network, QString orderNo) {
    const QString name = QStringLiteral("checkPayResult");
    try {
        const Response answer = co_await network.get(QStringLiteral("v1/pay/order/") + orderNo);
        if (!answer.data.is_object()) {
            logger().error(QStringLiteral("checkPayResult: 响应数据无效"));
            // Thrown inside the try block on purpose of control flow: the handler below catches
            // it, logs it and answers none. A reply that is an array yields "PayResultWarp:
            // expected an object, got array".
            throw DecodeError("PayResultWarp: expected an object, got " +
                              std::string(answer.data.type_name()));
        }
        // The service wraps the result in an envelope, and only the inner data is handed on. None
        // therefore does not mean that the payment failed, only that no result could be read.
        co_return fromJson<PayResultWarp>(answer.data).data;
    } catch (const std::exception& e) {
        logFailure(name, e);
        co_return std::nullopt;
    }
}

// Wraps a known value in a task. It lets a plain function that returns tasks, such as
// markNotificationRead, answer early without becoming a coroutine itself.
QCoro::Task<bool> answerNow(bool value) {
    co_return value;
}

// The one place that defines what both order operations answer when no order could be read.
PayOrderResult failedOrder() {
    return PayOrderResult{};
}

// The upload itself; the caller deletes the archive afterwards.
QCoro::Task<bool> sendLogArchive(Network& network, QString path) {
    // Every std::exception is caught here and turned into false. uploadLog depends on that,
    // because its clean-up runs after this returns.
    try {
        MultipartBody body = fileUpload(path, {{QStringLiteral("logType"), QStringLiteral("debug")}});
        const Response answer =
            co_await network.postMultipart(QStringLiteral("v1/logs/upload"), std::move(body));
        if (isTrue(answer.data, "ok")) {
            logger().info(QStringLiteral("日志上传成功"));
            co_return true;
        }
        logger().error(QStringLiteral("日志上传失败，回包: ") + dataText(answer.data));
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("上传日志时发生异常"), QString::fromUtf8(e.what()),
                       captureStackTrace());
    }
    co_return false;
}

} // namespace

// Bypasses the debouncer, so a call made after a change never receives the answer of a request
// that began before it.
QCoro::Task<std::optional<AccountProfile>> API::getProfile() {
    return profileOnce(*_network);
}

QCoro::Task<bool> API::updateUserProfile(std::optional<QString> nickname, std::optional<QString> avatar) {
    // Starts as an object, not as the default null, so a call with neither field sends {} and a
    // field left out is simply not mentioned.
    Json body = Json::object();
    if (nickname)
        body["nickname"] = text(*nickname);
    if (avatar)
        body["avatar"] = text(*avatar);
    // The key is built from both arguments and not from the body. A nickname "Ann" alone gives
    // updateUserProfile#["Ann",null].
    const QString key = apiKey(QStringLiteral("updateUserProfile"),
                               Json::array({optionalText(nickname), optionalText(avatar)}));
    // The lambda is not a coroutine; it passes a copy of the body to one, whose frame then owns
    // it. The lambda may thus be destroyed while the request is running. The captures are copies
    // because std::function needs a copyable callable.
    return shared<bool>(key, [network = _network, body] { return updateProfileOnce(*network, body); });
}

QCoro::Task<std::optional<QString>> API::uploadAvatar(QString filePath) {
    // The key holds the path and not the file's contents, so a second call for the same path
    // during an upload joins that upload even if the file has changed since.
    const QString key = apiKey(QStringLiteral("uploadAvatar"), Json::array({text(filePath)}));
    return shared<std::optional<QString>>(
        key, [network = _network, filePath] { return uploadAvatarOnce(*network, filePath); });
}

QCoro::Task<std::optional<ConfigWarp>> API::getConfig() {
    return shared<std::optional<ConfigWarp>>(apiKey(QStringLiteral("getConfig")), [network = _network] {
        return fetchRecord<ConfigWarp>(*network, QStringLiteral("getConfig"),
                                       request("GET", QStringLiteral("v1/conf")));
    });
}

QCoro::Task<UpdateConfig> API::checkUpdate() {
    // The build number: what follows "+" in the version sent as "App-Version".
    const QString& appVersion = _network->context().device.appVersion;
    // For "1.4.0+87" the plus is at index 5 and mid(6) gives "87". Without a plus, indexOf gives
    // -1 and the whole version is sent.
    const qsizetype plus = appVersion.indexOf(u'+');
    const QString build = plus >= 0 ? appVersion.mid(plus + 1) : appVersion;
    RequestOptions options = request("GET", QStringLiteral("v1/check-update"));
    // The query is optional and must be given a value before the two lines below dereference it.
    options.query = Json::object();
    (*options.query)["platform"] = text(_network->context().device.platform);
    (*options.query)["version"] = text(build);
    // Platform and version are not in the key because they come from the device context and not
    // from the caller. A call that joins a running check gets the answer for the values the first
    // call read.
    return shared<UpdateConfig>(apiKey(QStringLiteral("checkUpdate")), [network = _network, options] {
        return fetchRecordOr<UpdateConfig>(*network, QStringLiteral("checkUpdate"), options, UpdateConfig());
    });
}

QCoro::Task<QList<Announcement>> API::getAnnouncementInfo() {
    return shared<QList<Announcement>>(apiKey(QStringLiteral("getAnnouncementInfo")), [network = _network] {
        return fetchList<Announcement, AnnouncementInfo>(*network, QStringLiteral("getAnnouncementInfo"),
                                                         request("GET", QStringLiteral("v1/announcements")));
    });
}

QCoro::Task<std::optional<GuideInfo>> API::getGuideInfo() {
    return shared<std::optional<GuideInfo>>(apiKey(QStringLiteral("getGuideInfo")), [network = _network] {
        return fetchRecord<GuideInfo>(*network, QStringLiteral("getGuideInfo"),
                                      request("GET", QStringLiteral("v1/navigation")));
    });
}

QCoro::Task<QList<NotificationItem>> API::getNotifications() {
    return shared<QList<NotificationItem>>(apiKey(QStringLiteral("getNotifications")), [network = _network] {
        return fetchList<NotificationItem, NotificationInfo>(
            *network, QStringLiteral("getNotifications"), request("GET", QStringLiteral("v1/notifications")));
    });
}

QCoro::Task<qint64> API::getNotificationsUnreadCount() {
    return shared<qint64>(apiKey(QStringLiteral("getNotificationsUnreadCount")),
                          [network = _network] { return unreadCountOnce(*network); });
}

QCoro::Task<bool> API::markNotificationRead(qint64 id) {
    // Returns before a key is built, so a refused id never reaches the debouncer.
    if (id < 1)
        return answerNow(false);
    const QString key = apiKey(QStringLiteral("markNotificationRead"), Json::array({id}));
    // The id is part of the path, so 42 posts to v1/notifications/42/read. It is also in the key,
    // so marking two different notifications at once sends two requests.
    return shared<bool>(key, [network = _network, id] {
        return fetchTrue(*network, QStringLiteral("markNotificationRead"),
                         request("POST", QStringLiteral("v1/notifications/%1/read").arg(id)), "ok");
    });
}

QCoro::Task<std::optional<BuyPackageListV2>> API::getPackageListV2() {
    return shared<std::optional<BuyPackageListV2>>(
        apiKey(QStringLiteral("getPackageListV2")), [network = _network] {
            return fetchRecord<BuyPackageListV2>(*network, QStringLiteral("getPackageListV2"),
                                                 request("GET", QStringLiteral("v2/packages")));
        });
}

QCoro::Task<QList<PaymentMethod>> API::getPaymentMethods() {
    return shared<QList<PaymentMethod>>(apiKey(QStringLiteral("getPaymentMethods")), [network = _network] {
        return fetchList<PaymentMethod, PaymentMethodList>(*network, QStringLiteral("getPaymentMethods"),
                                                           request("GET", QStringLiteral("v1/pay/methods")));
    });
}

QCoro::Task<PayOrderResult> API::payOrderV2(int plan, int duration, QString method, bool useCoins) {
    RequestOptions options = request("POST", QStringLiteral("v2/orders"));
    Json body = Json::object();
    body["vipType"] = "gold";
    body["plan"] = plan;
    body["duration"] = duration;
    body["method"] = text(method);
    body["useCoins"] = useCoins;
    // Built while the body is still intact, since the next line moves it away. With the whole body
    // in the key, a repeated tap on the same order shares one request and one result, while a
    // change in any field starts another. Once the first has finished, an equal call places a new
    // order.
    const QString key = apiKey(QStringLiteral("payOrderV2"), Json::array({body}));
    options.body = std::move(body);
    return shared<PayOrderResult>(key, [network = _network, options] {
        return fetchRecordOr<PayOrderResult>(*network, QStringLiteral("payOrderV2"), options, failedOrder());
    });
}

QCoro::Task<PayOrderResult> API::payEmergencyV2(int quantity, QString method) {
    RequestOptions options = request("POST", QStringLiteral("v2/emergency"));
    Json body = Json::object();
    body["quantity"] = quantity;
    body["method"] = text(method);
    // Sent as a constant because this operation takes no coin choice from its caller.
    body["useCoins"] = false;
    // As with payOrderV2, the key must be taken before the body is moved into the options.
    const QString key = apiKey(QStringLiteral("payEmergencyV2"), Json::array({body}));
    options.body = std::move(body);
    return shared<PayOrderResult>(key, [network = _network, options] {
        return fetchRecordOr<PayOrderResult>(*network, QStringLiteral("payEmergencyV2"), options,
                                             failedOrder());
    });
}

QCoro::Task<std::optional<PayResult>> API::checkPayResult(QString orderNo) {
    // Overlapping polls for one order share a request, while polls for different orders run side
    // by side.
    const QString key = apiKey(QStringLiteral("checkPayResult"), Json::array({text(orderNo)}));
    return shared<std::optional<PayResult>>(
        key, [network = _network, orderNo] { return payResultOnce(*network, orderNo); });
}

QCoro::Task<PayOrderList> API::getPayOrders(int page) {
    constexpr int pageSize = 20;
    RequestOptions options = request("GET", QStringLiteral("v1/pay/orders"));
    options.query = Json::object();
    (*options.query)["page"] = page;
    (*options.query)["pageSize"] = pageSize;
    // The page size is in the key although it is constant, so page 2 gives getPayOrders#[2,20].
    // Loads of different pages never share an answer. The page number is passed on as given, with
    // no range check.
    const QString key = apiKey(QStringLiteral("getPayOrders"), Json::array({page, pageSize}));
    return shared<PayOrderList>(key, [network = _network, options] {
        return fetchRecordOr<PayOrderList>(*network, QStringLiteral("getPayOrders"), options, PayOrderList());
    });
}

QCoro::Task<CoinLogResponse> API::getCoinLogs() {
    return shared<CoinLogResponse>(apiKey(QStringLiteral("getCoinLogs")), [network = _network] {
        return fetchRecordOr<CoinLogResponse>(*network, QStringLiteral("getCoinLogs"),
                                              request("GET", QStringLiteral("v2/coins/logs")),
                                              CoinLogResponse());
    });
}

QCoro::Task<bool> API::inviteBind(QString inviteCode) {
    RequestOptions options = request("POST", QStringLiteral("v1/invite/bind"));
    Json body = Json::object();
    body["inviteCode"] = text(inviteCode);
    const QString key = apiKey(QStringLiteral("inviteBind"), Json::array({body}));
    options.body = std::move(body);
    return shared<bool>(key, [network = _network, options] {
        // This endpoint reports its outcome in "success", where the other yes-or-no endpoints here
        // use "ok".
        return fetchTrue(*network, QStringLiteral("inviteBind"), options, "success");
    });
}

// Unlike its neighbours this is a coroutine itself, because it has work to do after the request.
// It does not go through the debouncer: two calls sharing one upload would each go on to delete
// the file.
QCoro::Task<bool> API::uploadLog(std::optional<QString> archivePath) {
    if (!archivePath)
        co_return false;
    const QString path = *archivePath;
    if (!QFileInfo::exists(path)) {
        logger().error(QStringLiteral("准备上传的日志文件不存在: ") + path);
        co_return false;
    }
    // The result is kept in a variable because the file may only be removed once the upload is
    // over, and the removal must not alter the answer.
    const bool uploaded = co_await sendLogArchive(*_network, path);
    // The archive is made for this one upload; kept, it would only pile up.
    QFile archive(path);
    // A failed removal is only logged; the caller still learns whether the upload itself
    // succeeded.
    if (archive.remove())
        logger().info(QStringLiteral("已删除本地日志压缩包: ") + path);
    else
        logger().error(QStringLiteral("删除日志压缩包失败: ") + archive.errorString());
    co_return uploaded;
}

} // namespace nuvora
