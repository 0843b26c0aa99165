#pragma once

#include "database/node_records.h"
#include "models/json.h"
#include "network/domain/account_profile.h"
#include "network/domain/content.h"
#include "network/domain/purchase.h"
#include "network/domain/service_config.h"
#include "network/network_debouncer.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace nuvora {

class AccountHooks;
class AppDatabase;
class Logger;
class Network;

// The account service as the rest of the client sees it: one operation per
// endpoint, each catching its own failures (logged) and answering its default.
// Operations marked shared send one request while one with the same key is in
// flight; the key holds the arguments, so only equal calls share.
class API final {
    Q_DISABLE_COPY_MOVE(API)

public:
    struct Dependencies {
        Network* network = nullptr;
        AccountHooks* hooks = nullptr;
        std::function<qint64()> nowMs;                // the local clock; the system's when empty
        AppDatabase* database = nullptr;              // the node database; the process one when null
        Logger* log = nullptr;                        // the process logger when null
        QString pingProgram = QStringLiteral("ping"); // the system ping tool
    };
    explicit API(Dependencies dependencies);

    // GET "v1/ts" answered with status 200. Not shared.
    QCoro::Task<bool> checkConnectivity();
    // The service's clock within 90 s of ours. Not shared.
    QCoro::Task<bool> checkTimeStamp();

    // Authentication; all shared.
    QCoro::Task<bool> deviceLogin();
    QCoro::Task<bool> phoneLogin(QString countryCode, QString phone, QString password);
    QCoro::Task<bool> emailLogin(QString email, QString password);
    QCoro::Task<bool> phoneCodeLogin(QString countryCode, QString phone, QString code);
    QCoro::Task<bool> emailCodeLogin(QString email, QString code);
    QCoro::Task<bool> phoneSignUp(QString countryCode, QString phone, QString password, QString code);
    QCoro::Task<bool> emailSignUp(QString email, QString password, QString code);
    QCoro::Task<bool> sendEmailCode(QString scene, QString email);
    QCoro::Task<bool> sendPhoneCode(QString scene, QString countryCode, QString phone);
    QCoro::Task<bool> resetEmailPassword(QString email, QString password, QString code);
    QCoro::Task<bool> resetPhonePassword(QString countryCode, QString phone, QString password, QString code);
    QCoro::Task<bool> logout();
    QCoro::Task<bool> cancelAccount(QString code);

    // Why the last login / sign-up failed; cleared when one starts.
    const std::optional<QString>& lastLoginError() const { return _lastLoginError; }
    const std::optional<QString>& lastSignUpError() const { return _lastSignUpError; }

    // Account, content and commerce. Each answers its default on any failure
    // (logged). Shared by name where there are no arguments, else by name and
    // arguments; the profile and the log upload are never shared.
    QCoro::Task<std::optional<AccountProfile>> getProfile();
    // Only the given fields are sent; true when the service accepted them.
    QCoro::Task<bool> updateUserProfile(std::optional<QString> nickname, std::optional<QString> avatar);
    // The uploaded avatar's address.
    QCoro::Task<std::optional<QString>> uploadAvatar(QString filePath);
    QCoro::Task<std::optional<ConfigWarp>> getConfig();
    QCoro::Task<UpdateConfig> checkUpdate();
    QCoro::Task<QList<Announcement>> getAnnouncementInfo();
    QCoro::Task<std::optional<GuideInfo>> getGuideInfo();
    QCoro::Task<QList<NotificationItem>> getNotifications();
    QCoro::Task<qint64> getNotificationsUnreadCount();
    // An id below 1 answers false without a request.
    QCoro::Task<bool> markNotificationRead(qint64 id);
    QCoro::Task<std::optional<BuyPackageListV2>> getPackageListV2();
    QCoro::Task<QList<PaymentMethod>> getPaymentMethods();
    QCoro::Task<PayOrderResult> payOrderV2(int plan, int duration, QString method, bool useCoins);
    QCoro::Task<PayOrderResult> payEmergencyV2(int quantity, QString method);
    // Shared per order number.
    QCoro::Task<std::optional<PayResult>> checkPayResult(QString orderNo);
    QCoro::Task<PayOrderList> getPayOrders(int page);
    QCoro::Task<CoinLogResponse> getCoinLogs();
    QCoro::Task<bool> inviteBind(QString inviteCode);
    // Uploads the packed log archive and then deletes it, whatever came of
    // the upload; false without a path.
    QCoro::Task<bool> uploadLog(std::optional<QString> archivePath);

    // The sharing key: the name alone, or the name, "#" and the arguments'
    // compact JSON (so equal argument lists give equal keys).
    static QString apiKey(const QString& name, const Json& arguments = Json::array());

    Network& network() const { return *_network; }

private:
    template <typename T>
    QCoro::Task<T> shared(QString key, std::function<QCoro::Task<T>()> start) {
        return _debouncer.call<T>(std::move(key), std::move(start));
    }

    QCoro::Task<bool> deviceLoginOnce();
    static QCoro::Task<bool> answerAtOnce(bool value);
    QCoro::Task<bool> loginOnce(QString name, QString path, Json body);
    QCoro::Task<bool> signUpOnce(QString name, Json body);
    QCoro::Task<bool> okOnce(QString name, QString path, Json body, bool toastClientFailure);
    QCoro::Task<bool> endSessionOnce(QString name, QString path, std::optional<Json> body);

    Network* _network;
    AccountHooks* _hooks;
    std::function<qint64()> _nowMs;
    NetworkDebouncer _debouncer;
    std::optional<QString> _lastLoginError;
    std::optional<QString> _lastSignUpError;
    bool _loadingDeviceProfile = false; // a device login is loading its profile

    // Nodes
public:
    // The free node as its two rows: category 0 "智能线路" and node 0 in it.
    struct FreeNodeRows {
        CategoriesCompanion category;
        NodesCompanion node;
    };

    // Fetches the node tree and stores it in one transaction, the free node
    // first. A full refresh replaces every row but keeps the favourite marks; a
    // favourites refresh (forCollect) deletes nothing and marks what it gets.
    // The rows written; empty (and the old list kept) on any failure.
    QCoro::Task<std::vector<NodesCompanion>> getNodeList(bool forCollect = false);
    // GET "v1/nodes/0" as rows; none on any failure.
    QCoro::Task<std::optional<FreeNodeRows>> getFreeNode();
    // Stores the free node's rows in one transaction. The one operation that
    // throws: a failed write reaches the caller (DatabaseError).
    QCoro::Task<void> syncFreeNode();
    // The node's engine configuration text; empty on any failure (a toast for
    // failures of the HTTP client).
    QCoro::Task<QString> getClashInfo(int nodeId);
    // PUT "v1/nodes/favs"; false on any failure.
    QCoro::Task<bool> uploadCollectNodes(QList<int> ids);
    // One echo request through the system ping tool, in whole milliseconds;
    // -2 on any failure, within about 3 s. A host beginning with "-" is refused.
    QCoro::Task<int> getPingLatency(QString host);
    // The time to open a TCP connection to the node's server and port, in whole
    // milliseconds; -2 on any failure, within about 3 s.
    QCoro::Task<int> getTcpLatency(Node node);

private:
    AppDatabase& database() const;
    Logger& log() const;

    AppDatabase* _database;
    Logger* _log;
    QString _pingProgram;
};

} // namespace nuvora
