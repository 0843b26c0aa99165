#pragma once

#include "models/json.h"
#include "network/network_debouncer.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace nuvora {

class AccountHooks;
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
        std::function<qint64()> nowMs; // the local clock; the system's when empty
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
};

} // namespace nuvora
