/*
 * Runs the account requests and reduces each outcome to a bool. The login, sign-up, code, reset
 * and deletion calls build a JSON body, form a key from their name and that body, and hand
 * shared() a lambda that starts a worker. The workers post the request, judge the answer by its
 * "token" or "ok" member, and turn exceptions into a logged false; those for logins and sign-ups
 * also keep an error text in a member. Ending a session clears the stored token and goes on with a
 * device login, which loads the profile under a flag that keeps it from waiting for itself.
 */
#include "network/api.h"

#include "log/logger.h"
#include "network/account_hooks.h"
#include "network/network_instance.h"
#include "storage/store_values.h"

#include <QDateTime>

#include <cmath>

namespace nuvora {

namespace {

// toStdString gives UTF-8, the encoding Json expects of its texts.
Json text(const QString& value) {
    return value.toStdString();
}

// The data is an object whose "token" is present and not null.
bool holdsToken(const Json& data) {
    if (!data.is_object())
        return false;
    // Only presence and null are looked at: an empty text or a number passes too, so signUpOnce
    // checks the type itself before storing the token.
    const auto token = data.find("token");
    return token != data.end() && !token->is_null();
}

// The data is an object whose "ok" is the boolean true.
bool isOk(const Json& data) {
    if (!data.is_object())
        return false;
    const auto ok = data.find("ok");
    // The type is checked before the read because get<bool>() throws on anything but a boolean; a
    // 1 or the text "true" therefore counts as not ok.
    return ok != data.end() && ok->is_boolean() && ok->get<bool>();
}

// The stack trace is taken here, after the exception was caught, so it shows the worker that
// failed and not the place of the throw.
void logFailure(const QString& name, const std::exception& e) {
    logger().error(name + QStringLiteral(" 网络请求失败"), QString::fromUtf8(e.what()), captureStackTrace());
}

// Writes nothing when the context has no encrypted store. An empty text is how endSessionOnce
// drops the token.
void setToken(Network& network, const QString& token) {
    if (KvStore* store = network.context().encryptedStore)
        EncryptedStoreValues(*store).setToken(token);
}

} // namespace

// The network and the hooks are used later without a null check, so both must be given.
API::API(Dependencies dependencies)
    : _network(dependencies.network)
    , _hooks(dependencies.hooks)
    , _nowMs(std::move(dependencies.nowMs))
    , _database(dependencies.database)
    , _log(dependencies.log)
    , _pingProgram(std::move(dependencies.pingProgram)) {
    // The clock may be left out; a caller that gives one decides what checkTimeStamp compares
    // with.
    if (!_nowMs)
        _nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

// Builds the key a call is shared under. A call without arguments goes by its name alone;
// cancelAccount with the code 12 gives cancelAccount#[{"code":"12"}], so the same call with
// another code has another key.
QString API::apiKey(const QString& name, const Json& arguments) {
    if (arguments.empty())
        return name;
    return name + u'#' + QString::fromStdString(arguments.dump());
}

QCoro::Task<bool> API::checkConnectivity() {
    return _network->checkConnectivity();
}

// Tells whether the device clock agrees with the service's. An answer that is no object gives
// false without a log entry; a missing or non-numeric timestamp throws and is logged below, with
// the same result.
QCoro::Task<bool> API::checkTimeStamp() {
    try {
        const Response answer = co_await _network->get(QStringLiteral("v1/ts"));
        if (!answer.data.is_object())
            co_return false;
        const auto timestamp = answer.data.find("timestamp");
        if (timestamp == answer.data.end() || !timestamp->is_number())
            throw DecodeError("timestamp: expected a number of milliseconds");
        const double distance = std::abs(timestamp->get<double>() - double(_nowMs()));
        // The distance is in milliseconds and counts in both directions: a clock 90000 ahead or
        // behind still passes, 90001 does not.
        co_return distance <= 90000;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("检查时间戳时发生异常"), QString::fromUtf8(e.what()),
                       captureStackTrace());
        co_return false;
    }
}

// Device login

QCoro::Task<bool> API::deviceLogin() {
    // The profile load that ends a device login may meet an expired login
    // itself; the re-login it starts must not wait for the device login it is
    // part of. The new token is stored by then, so the request is re-sent.
    if (_loadingDeviceProfile)
        return answerAtOnce(false);
    // The key has no arguments, so all device logins go under the same one.
    return shared<bool>(apiKey(QStringLiteral("deviceLogin")), [this] { return deviceLoginOnce(); });
}

// Wraps a ready value in a task. deviceLogin is no coroutine itself, so it can't co_return the
// value.
QCoro::Task<bool> API::answerAtOnce(bool value) {
    co_return value;
}

// True needs both the login and the profile load to succeed; an exception from either is logged
// and gives false.
QCoro::Task<bool> API::deviceLoginOnce() {
    try {
        const QString osVersion = co_await _hooks->versionString();
        const QSize size = _hooks->logicalViewSize();
        Json body = Json::object();
        body["os"] = text(_network->context().device.platform);
        body["osVersion"] = text(osVersion);
        body["screenWidth"] = size.width();
        body["screenHeight"] = size.height();
        const Response answer = co_await _network->post(QStringLiteral("v1/auth/devlogin"), std::move(body));
        // Success without a token would leave the device signed out.
        if (!holdsToken(answer.data))
            throw DecodeError("the device login answer holds no token");
        _loadingDeviceProfile = true;
        // Clears the flag however the scope is left, also when getProfile throws. If it stayed
        // set, each later deviceLogin would answer false without sending anything.
        struct Loaded {
            bool& flag;
            ~Loaded() { flag = false; }
        } loaded{_loadingDeviceProfile};
        co_await _hooks->getProfile();
        co_return true;
    } catch (const std::exception& e) {
        logFailure(QStringLiteral("deviceLogin"), e);
        co_return false;
    }
}

// Logins

QCoro::Task<bool> API::loginOnce(QString name, QString path, Json body) {
    // Cleared first, so that a success leaves no text of an earlier attempt behind.
    _lastLoginError.reset();
    bool result = false;
    try {
        const Response answer = co_await _network->post(path, std::move(body));
        result = holdsToken(answer.data);
    } catch (const NetworkError& e) {
        // This catch must stand before the general one, which would also take a NetworkError and
        // lose the message it may carry.
        logFailure(name, e);
        _lastLoginError = e.message().value_or(QStringLiteral("登录失败"));
        _hooks->toast(*_lastLoginError);
    } catch (const std::exception& e) {
        logFailure(name, e);
        _lastLoginError = QStringLiteral("登录失败");
        _hooks->toast(*_lastLoginError);
    }
    // An answer without a token throws nothing, so no text is set yet. It gets the general one
    // here, without a toast.
    if (!result && !_lastLoginError)
        _lastLoginError = QStringLiteral("登录失败");
    co_return result;
}

// Posts to the same path as emailLogin; the fields of the body differ. The name is part of the
// key, so the two never share one.
QCoro::Task<bool> API::phoneLogin(QString countryCode, QString phone, QString password) {
    Json body = Json::object();
    body["countryCode"] = text(countryCode);
    body["phone"] = text(phone);
    body["password"] = text(password);
    const QString key = apiKey(QStringLiteral("phoneLogin"), Json::array({body}));
    // This method is no coroutine and its locals end when it returns, so the lambda keeps its own
    // copy of the body.
    return shared<bool>(key, [this, body] {
        return loginOnce(QStringLiteral("phoneLogin"), QStringLiteral("v1/auth/login"), body);
    });
}

QCoro::Task<bool> API::emailLogin(QString email, QString password) {
    Json body = Json::object();
    body["email"] = text(email);
    body["password"] = text(password);
    const QString key = apiKey(QStringLiteral("emailLogin"), Json::array({body}));
    return shared<bool>(key, [this, body] {
        return loginOnce(QStringLiteral("emailLogin"), QStringLiteral("v1/auth/login"), body);
    });
}

// The code takes the place of the password, and the request goes to the path for code logins.
QCoro::Task<bool> API::phoneCodeLogin(QString countryCode, QString phone, QString code) {
    Json body = Json::object();
    body["countryCode"] = text(countryCode);
    body["phone"] = text(phone);
    body["code"] = text(code);
    const QString key = apiKey(QStringLiteral("phoneCodeLogin"), Json::array({body}));
    return shared<bool>(key, [this, body] {
        return loginOnce(QStringLiteral("phoneCodeLogin"), QStringLiteral("v1/auth/login/code"), body);
    });
}

QCoro::Task<bool> API::emailCodeLogin(QString email, QString code) {
    Json body = Json::object();
    body["email"] = text(email);
    body["code"] = text(code);
    const QString key = apiKey(QStringLiteral("emailCodeLogin"), Json::array({body}));
    return shared<bool>(key, [this, body] {
        return loginOnce(QStringLiteral("emailCodeLogin"), QStringLiteral("v1/auth/login/code"), body);
    });
}

// Sign-ups

QCoro::Task<bool> API::signUpOnce(QString name, Json body) {
    _lastSignUpError.reset();
    bool result = false;
    try {
        const Response answer = co_await _network->post(QStringLiteral("v1/auth/register"), std::move(body));
        if (holdsToken(answer.data)) {
            const Json& token = answer.data["token"];
            // A missing or null token ends in false without a toast, while one of another type
            // throws and reaches the general catch, which shows a toast.
            if (!token.is_string())
                throw DecodeError("token: expected a text");
            // Stored before the result turns true, so a throw on the way counts as a failed
            // sign-up.
            setToken(*_network, QString::fromStdString(token.get<std::string>()));
            result = true;
        }
    } catch (const NetworkError& e) {
        logFailure(name, e);
        _lastSignUpError = e.message().value_or(QStringLiteral("注册失败"));
        _hooks->toast(*_lastSignUpError);
    } catch (const std::exception& e) {
        logFailure(name, e);
        _lastSignUpError = QStringLiteral("注册失败");
        _hooks->toast(*_lastSignUpError);
    }
    if (!result && !_lastSignUpError)
        _lastSignUpError = QStringLiteral("注册失败");
    co_return result;
}

QCoro::Task<bool> API::phoneSignUp(QString countryCode, QString phone, QString password, QString code) {
    Json body = Json::object();
    body["countryCode"] = text(countryCode);
    body["phone"] = text(phone);
    body["password"] = text(password);
    body["code"] = text(code);
    const QString key = apiKey(QStringLiteral("phoneSignUp"), Json::array({body}));
    return shared<bool>(key, [this, body] { return signUpOnce(QStringLiteral("phoneSignUp"), body); });
}

QCoro::Task<bool> API::emailSignUp(QString email, QString password, QString code) {
    Json body = Json::object();
    body["email"] = text(email);
    body["password"] = text(password);
    body["code"] = text(code);
    const QString key = apiKey(QStringLiteral("emailSignUp"), Json::array({body}));
    return shared<bool>(key, [this, body] { return signUpOnce(QStringLiteral("emailSignUp"), body); });
}

// Codes and resets

QCoro::Task<bool> API::okOnce(QString name, QString path, Json body, bool toastClientFailure) {
    try {
        const Response answer = co_await _network->post(path, std::move(body));
        co_return isOk(answer.data);
    } catch (const NetworkError& e) {
        logFailure(name, e);
        if (toastClientFailure)
            _hooks->toast(e.message().value_or(QStringLiteral("登录失败")));
    } catch (const std::exception& e) {
        logFailure(name, e);
    }
    co_return false;
}

// The scene is part of the body and so of the key: codes for two scenes are two separate requests,
// even for the same email.
QCoro::Task<bool> API::sendEmailCode(QString scene, QString email) {
    Json body = Json::object();
    body["scene"] = text(scene);
    body["email"] = text(email);
    const QString key = apiKey(QStringLiteral("sendEmailCode"), Json::array({body}));
    return shared<bool>(key, [this, body] {
        return okOnce(QStringLiteral("sendEmailCode"), QStringLiteral("v1/auth/code/send"), body, false);
    });
}

QCoro::Task<bool> API::sendPhoneCode(QString scene, QString countryCode, QString phone) {
    Json body = Json::object();
    body["scene"] = text(scene);
    body["countryCode"] = text(countryCode);
    body["phone"] = text(phone);
    const QString key = apiKey(QStringLiteral("sendPhoneCode"), Json::array({body}));
    // The one call here that asks okOnce to show a toast on a NetworkError.
    return shared<bool>(key, [this, body] {
        return okOnce(QStringLiteral("sendPhoneCode"), QStringLiteral("v1/auth/code/send"), body, true);
    });
}

QCoro::Task<bool> API::resetEmailPassword(QString email, QString password, QString code) {
    Json body = Json::object();
    body["email"] = text(email);
    body["password"] = text(password);
    body["code"] = text(code);
    const QString key = apiKey(QStringLiteral("resetEmailPassword"), Json::array({body}));
    return shared<bool>(key, [this, body] {
        return okOnce(QStringLiteral("resetEmailPassword"), QStringLiteral("v1/auth/password/reset"), body,
                      false);
    });
}

QCoro::Task<bool> API::resetPhonePassword(QString countryCode, QString phone, QString password,
                                          QString code) {
    Json body = Json::object();
    body["countryCode"] = text(countryCode);
    body["phone"] = text(phone);
    body["password"] = text(password);
    body["code"] = text(code);
    const QString key = apiKey(QStringLiteral("resetPhonePassword"), Json::array({body}));
    return shared<bool>(key, [this, body] {
        return okOnce(QStringLiteral("resetPhonePassword"), QStringLiteral("v1/auth/password/reset"), body,
                      false);
    });
}

// Logout and deletion

QCoro::Task<bool> API::endSessionOnce(QString name, QString path, std::optional<Json> body) {
    try {
        const Response answer = co_await _network->post(path, std::move(body));
        if (!isOk(answer.data))
            co_return false;
        // The token goes once the service has confirmed the end, and before the device login that
        // is to bring a new one.
        setToken(*_network, QString());
        // The client goes on as an anonymous device.
        const bool signedInAgain = co_await deviceLogin();
        // A successful device login has already loaded the new profile. After a failed one the old
        // user's profile would still be held, so it is dropped.
        if (!signedInAgain)
            co_await _hooks->clearProfile();
        // True even when the device login failed: the result tells of the logout or deletion,
        // which is done by then.
        co_return true;
    } catch (const std::exception& e) {
        logFailure(name, e);
        co_return false;
    }
}

QCoro::Task<bool> API::logout() {
    return shared<bool>(apiKey(QStringLiteral("logout")), [this] {
        return endSessionOnce(QStringLiteral("logout"), QStringLiteral("v1/auth/logout"), std::nullopt);
    });
}

// Differs from logout in the path and in the code it sends; what follows a confirmed deletion is
// the same.
QCoro::Task<bool> API::cancelAccount(QString code) {
    Json body = Json::object();
    body["code"] = text(code);
    const QString key = apiKey(QStringLiteral("cancelAccount"), Json::array({body}));
    return shared<bool>(key, [this, body] {
        return endSessionOnce(QStringLiteral("cancelAccount"), QStringLiteral("v1/auth/delete"), body);
    });
}

} // namespace nuvora
