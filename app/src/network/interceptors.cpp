/*
 * Turns the service's enveloped, encrypted answers into plain JSON and gives requests their
 * headers and signature. On the way back the envelope step comes first: it checks status and code
 * and leaves only the data part in response.data, which the header step then decodes from Base64,
 * decrypts and parses. Code 61 leaves this path: a device login runs, the request goes through
 * Network::fetch again, and its answer returns marked final so that it is not decrypted twice. The
 * steps share the stored token, which login answers write, requests read and an expired logout
 * empties.
 */
#include "network/interceptors.h"

#include "async/future.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_helpers.h"
#include "log/logger.h"
#include "network/account_hooks.h"
#include "network/network_instance.h"
#include "storage/kv_store.h"
#include "storage/store_values.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUtf8StringView>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string_view>

namespace nuvora {

namespace {

// Both paths are compared with endsWith, so a request path with something in front of them matches
// too.
const QString kDeviceLoginPath = QStringLiteral("v1/auth/devlogin");
const QString kLogoutPath = QStringLiteral("v1/auth/logout");
const QString kExpired = QStringLiteral("登录过期");

bool endsWithAny(const QString& path, std::initializer_list<const char*> endings) {
    for (const char* ending : endings) {
        if (path.endsWith(QLatin1StringView(ending)))
            return true;
    }
    return false;
}

// A missing store and a missing token both give an empty text, so callers need only test
// isEmpty().
QString storedToken(const InterceptorContext& context) {
    if (!context.encryptedStore)
        return {};
    return EncryptedStoreValues(*context.encryptedStore).token().value_or(QString());
}

// A device lookup that fails outright counts as unknown, once.
QString lookUp(const std::function<QString()>& source) {
    // Without this test an unset source would throw std::bad_function_call and be logged as a
    // failed lookup.
    if (!source)
        return {};
    try {
        return source();
    } catch (const std::exception& e) {
        logger().warning(QStringLiteral("device lookup failed"), QString::fromUtf8(e.what()));
        return {};
    }
}

// Frees the context on each way out of decryptData, throws included. EVP_CIPHER_CTX_free accepts
// null, so a failed allocation needs no case of its own.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

NetworkError decryptionFailure(const QString& why) {
    return NetworkError(QStringLiteral("Error 解密失败: ") + why);
}

// Several expired answers open one sign-in screen: a re-login runs at most
// once at a time.
bool reLoginRunning = false;

// A QCoro task runs at once up to its first suspension, so the flag is already set when
// startReLogin returns and a second expired answer sees it. It takes the hooks pointer and not the
// interceptor, because it runs detached and may outlast the interceptor that started it.
QCoro::Task<void> runReLogin(AccountHooks* hooks) {
    reLoginRunning = true;
    // Resets the flag on a normal end and on an exception alike; if a failing reLogin() left it
    // set, no later re-login could start.
    struct Done {
        ~Done() { reLoginRunning = false; }
    } done;
    co_await hooks->reLogin();
}

} // namespace

// The default leaves the request as it is; the envelope and log hooks rely on it, since they only
// look at answers.
QCoro::Task<void> Interceptor::onRequest(RequestOptions&) {
    co_return;
}

QCoro::Task<Response> Interceptor::onResponse(Response response) {
    co_return response;
}

// ResponseInterceptor

ResponseInterceptor::ResponseInterceptor(const InterceptorContext& context, Network& network)
    : _context(context)
    , _network(network) {}

// Unwraps the envelope in place: {"code":0,"data":"abc"} leaves "abc" in response.data. The types
// of code and message are checked before the code is judged, so {"code":0,"message":5} fails
// although its code means success.
QCoro::Task<Response> ResponseInterceptor::onResponse(Response response) {
    // Network::send has already turned away statuses outside 200-299, so this stops the rest, such
    // as 204. The error carries no message for the user.
    if (response.status != 200)
        throw NetworkError(std::nullopt);
    if (response.data.is_discarded())
        throw NetworkError(QStringLiteral("the answer is not JSON"));
    if (!response.data.is_object())
        throw NetworkError(QStringLiteral("expected an object, got ") +
                           QString::fromUtf8(response.data.type_name()));
    Json& envelope = response.data;
    std::optional<qint64> code;
    std::optional<QString> message;
    // A null code is treated like a missing one, and so is a null message below.
    if (auto it = envelope.find("code"); it != envelope.end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw NetworkError(QStringLiteral("BaseModel.code: expected an integer, got ") +
                               QString::fromUtf8(it->type_name()));
        code = it->get<qint64>();
    }
    if (auto it = envelope.find("message"); it != envelope.end() && !it->is_null()) {
        if (!it->is_string())
            throw NetworkError(QStringLiteral("BaseModel.message: expected a text, got ") +
                               QString::fromUtf8(it->type_name()));
        message = QString::fromStdString(it->get_ref<const std::string&>());
    }
    // Moved out, not copied: an encrypted node list is megabytes of text.
    Json data;
    if (auto it = envelope.find("data"); it != envelope.end())
        data = std::move(*it);

    const bool logout = response.options.path.endsWith(kLogoutPath);
    // A missing code becomes the lowest qint64, which no case matches, so it ends in the default
    // branch: without a message the error reads "errorCode:null", and for a code of 7
    // "errorCode:7".
    switch (code.value_or(std::numeric_limits<qint64>::min())) {
    case 0:
        // An answer without data still gets a value, true here and false for code 50. Neither is a
        // text, so the decryption step passes it on unchanged.
        response.data = data.is_null() ? Json(true) : std::move(data);
        co_return response;
    case 50:
        // Code 50 shows its message but does not throw: the caller gets a normal response and has
        // to look at the data.
        _context.hooks->toast(message.value_or(QStringLiteral("网络错误")));
        response.data = data.is_null() ? Json(false) : std::move(data);
        co_return response;
    case 61:
        co_return co_await reLoginAndRetry(std::move(response));
    case 62:
        _context.hooks->toast(kExpired);
        if (logout && _context.encryptedStore)
            EncryptedStoreValues(*_context.encryptedStore).setToken(QString()); // the session ends here
        // Started and not awaited: this request fails without waiting for the re-login and is not
        // sent again, unlike with code 61.
        startReLogin();
        throw NetworkError(kExpired);
    case -1001:
        _context.hooks->toast(QStringLiteral("未登录"));
        throw NetworkError(QStringLiteral("未登录"));
    default:
        if (message)
            throw NetworkError(*message);
        throw NetworkError(QStringLiteral("errorCode:") +
                           (code ? QString::number(*code) : QStringLiteral("null")));
    }
}

// Logs the device in and sends the same request once more. The copy goes out with reLogins at 1;
// if it also gets code 61, the nested call stops at the limit below and throws "登录过期", which
// reaches the first caller as "重试失败: 登录过期".
QCoro::Task<Response> ResponseInterceptor::reLoginAndRetry(Response response) {
    logger().info(QStringLiteral("code 61, 登录过期"));
    // The expiry is announced only if a token was stored; a client without one had no session to
    // lose.
    if (!storedToken(_context).isEmpty())
        _context.hooks->toast(kExpired);
    const QString& path = response.options.path;
    // One re-login per request; and the requests the re-login itself sends
    // cannot wait for it.
    if (response.options.reLogins >= 1 || path.endsWith(kDeviceLoginPath))
        throw NetworkError(kExpired);
    // A logout is not worth a new login: the token is emptied here, so the session ends on this
    // side even though the call fails.
    if (path.endsWith(kLogoutPath)) {
        if (_context.encryptedStore)
            EncryptedStoreValues(*_context.encryptedStore).setToken(QString());
        throw NetworkError(kExpired);
    }
    co_await _context.hooks->deviceLogin();
    // Success is read from the store, not from a result: the token of a device login answer is put
    // there by CommonHeaderInterceptor::onResponse.
    if (storedToken(_context).isEmpty())
        throw NetworkError(kExpired);
    // The copy still carries the headers of the first sending. fetch runs the request hooks again,
    // and setHeader replaces by name, so token, timestamp and signature are renewed and not
    // doubled.
    RequestOptions again = response.options;
    again.reLogins += 1;
    try {
        Response retried = co_await _network.fetch(std::move(again));
        // Set only after the inner fetch has run its whole chain, decryption included. The outer
        // chain goes on with this answer, and its header hook would otherwise try to decrypt plain
        // data.
        retried.final = true;
        co_return retried;
    } catch (const NetworkError& e) {
        // A rejection may have no message; what() then supplies "request rejected".
        throw NetworkError(QStringLiteral("重试失败: ") + e.message().value_or(QString::fromUtf8(e.what())));
    } catch (const std::exception& e) {
        throw NetworkError(QStringLiteral("重试失败: ") + QString::fromUtf8(e.what()));
    }
}

void ResponseInterceptor::startReLogin() {
    if (!reLoginRunning)
        detached(runReLogin(_context.hooks));
}

// CommonHeaderInterceptor

CommonHeaderInterceptor::CommonHeaderInterceptor(const InterceptorContext& context)
    : _context(context) {}

QString CommonHeaderInterceptor::generateSha1(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// Looks all three values up on first use and keeps them, empty ones too, so a failed lookup is not
// repeated for the life of this object. onRequest calls it only after shouldUseRealDeviceInfo has
// said yes, so no source is asked before that.
const CommonHeaderInterceptor::Device& CommonHeaderInterceptor::device() {
    if (!_device)
        _device = Device{lookUp(_context.device.deviceId), lookUp(_context.device.osVersion),
                         lookUp(_context.device.architecture)};
    return *_device;
}

// Says yes if the privacy agreement is stored, the flag file holds "true", or the user is signed
// in, which also writes the file. With no file and nobody signed in the answer is no. Only a yes
// is remembered; after a no, store and file are read again for the next request.
bool CommonHeaderInterceptor::shouldUseRealDeviceInfo(bool signedIn) {
    if (_realDeviceInfo)
        return true;
    if (_context.defaultStore && PrivacyGate(*_context.defaultStore).isPrivacyAgreed()) {
        _realDeviceInfo = true;
        return true;
    }
    const QString path = _context.documentsDirectory + QStringLiteral("/agreeFlag/agreeFlag.txt");
    QFile file(path);
    // Creates the folder first, because QFile does not. A failed write is ignored: the caller says
    // yes anyway, and a later run can write the file again.
    auto writeAgreed = [&] {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write("true");
    };
    if (!file.exists()) {
        if (!signedIn)
            return false;
        writeAgreed();
        _realDeviceInfo = true;
        return true;
    }
    // A file that cannot be opened reads as empty, which counts as not agreed unless the user is
    // signed in.
    QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.close();
    // The comparison is exact: "true" followed by a line break does not count, and a signed-in
    // user gets the file rewritten.
    if (signedIn && content != "true") {
        writeAgreed();
        content = "true";
    }
    if (content == "true") {
        _realDeviceInfo = true;
        return true;
    }
    return false;
}

QString CommonHeaderInterceptor::userId() const {
    if (!_context.encryptedStore)
        return QStringLiteral("0");
    const std::optional<QString> text = EncryptedStoreValues(*_context.encryptedStore).profile();
    if (!text || text->isEmpty())
        return QStringLiteral("0");
    // With exceptions turned off a broken profile gives a discarded value, which is no object and
    // so ends as "0".
    const Json profile = Json::parse(text->toStdString(), nullptr, false);
    if (!profile.is_object())
        return QStringLiteral("0");
    const auto user = profile.find("user");
    if (user == profile.end() || !user->is_object())
        return QStringLiteral("0");
    // A profile that does not say whether it is anonymous is treated as anonymous.
    const auto anonymous = user->find("isAnonymous");
    if (anonymous == user->end() || !anonymous->is_boolean() || anonymous->get<bool>())
        return QStringLiteral("0");
    const auto id = user->find("id");
    if (id == user->end() || !id->is_number())
        return QStringLiteral("0");
    // An id stored as a floating-point number is cut to its whole part, so 42.0 is sent as "42".
    return QString::number(id->is_number_float() ? qint64(id->get<double>()) : id->get<qint64>());
}

// The locale is read only while the hooks report an attached context. No locale, or one that
// neither test accepts, gives "zh-CN".
QString CommonHeaderInterceptor::acceptLanguage() const {
    if (!_context.hooks || !_context.hooks->isContextAttached())
        return QStringLiteral("zh-CN");
    const std::optional<LocaleValue> locale = AppLocalizations::currentLocale();
    if (locale && isEnLocale(*locale))
        return QStringLiteral("en-US");
    if (locale && isZhHantLocale(*locale))
        return QStringLiteral("zh-Hant");
    return QStringLiteral("zh-CN");
}

// Starts from fallback values and replaces them one by one, so an unknown OS version stays "1"
// beside a real device id.
QCoro::Task<void> CommonHeaderInterceptor::onRequest(RequestOptions& options) {
    const bool signedIn = _context.hooks && _context.hooks->isLogin();
    QString deviceId = _context.fallbackDeviceId;
    QString osVersion = QStringLiteral("1");
    QString architecture = QStringLiteral("unknown");
    if (shouldUseRealDeviceInfo(signedIn)) {
        const Device& values = device();
        if (!values.id.isEmpty())
            deviceId = values.id;
        if (!values.osVersion.isEmpty())
            osVersion = values.osVersion;
        if (!values.architecture.isEmpty())
            architecture = values.architecture;
    }
    // Read once, because the Timestamp header and the signed text must hold the same second.
    const QString timestamp = QString::number(QDateTime::currentSecsSinceEpoch());

    options.setHeader("Deviceid", deviceId.toUtf8());
    options.setHeader("Platform", _context.device.platform.toUtf8());
    options.setHeader("CPU-Architecture", architecture.toUtf8());
    options.setHeader("Os-Version", osVersion.toUtf8());
    options.setHeader("App-Version", _context.device.appVersion.toUtf8());
    options.setHeader("User-Id", userId().toUtf8());
    options.setHeader("Content-Type", "application/json; charset=utf-8");
    options.setHeader("Timestamp", timestamp.toUtf8());
    options.setHeader("Accept-Language", acceptLanguage().toUtf8());
    // The order is fixed: timestamp, salt, device id, then the JSON body. With timestamp "100",
    // device id "d1" and body {"a":1} the text is "100", the salt, then d1{"a":1}. The device id
    // must be the one sent in the header. An upload adds nothing of its body.
    QString signedText = timestamp + _context.signingSalt + deviceId;
    if (options.body && !options.upload)
        signedText += QString::fromUtf8(options.bodyText());
    options.setHeader("Sign", generateSha1(signedText).toLatin1());
    // The device login adds no token. A store that throws here is only logged, so the request
    // still goes out.
    if (!options.path.endsWith(kDeviceLoginPath)) {
        try {
            options.setHeader("token", storedToken(_context).toUtf8());
        } catch (const std::exception& e) {
            qDebug("[APP] token: %s", e.what());
        }
    }
    co_return;
}

QCoro::Task<Response> CommonHeaderInterceptor::onResponse(Response response) {
    if (response.final)
        co_return response; // a re-sent answer, decrypted on its own way
    std::optional<QByteArray> decoded;
    // Only a text can be encrypted data. Anything else, like the true that stands for missing
    // data, is logged and passed on as it is.
    if (response.data.is_string()) {
        const std::string& text = response.data.get_ref<const std::string&>();
        decoded = decodeBase64(QByteArrayView(text.data(), qsizetype(text.size())));
    }
    if (!decoded) {
        logger().error(QStringLiteral("结构不符合，不解密"));
        co_return response;
    }
    // The first 16 bytes are the IV, so 16 or fewer leave nothing to decrypt. decryptData
    // subtracts 16 without a check of its own and depends on this test.
    if (decoded->size() <= 16) {
        logger().error(QStringLiteral("Error 加密数据长度小于16字节"));
        co_return response;
    }
    // The Base64 text, megabytes for a node list, is not read again.
    response.data = Json();
    // From here on a failure throws, whereas the tests above hand the answer on undecrypted.
    Json value = decryptData(*decoded, _context.responseKey);
    // The endings are whole paths: "v1/auth/devlogin" does not end in "v1/auth/login", so each
    // login path has to be listed.
    if (endsWithAny(response.options.path,
                    {"v1/auth/devlogin", "v1/auth/login", "v1/auth/login/code", "v1/auth/register"}) &&
        value.is_object() && _context.encryptedStore) {
        const auto token = value.find("token");
        if (token != value.end() && token->is_string()) {
            try {
                // Stored before the caller sees the answer, so its next request already carries
                // the new token; reLoginAndRetry counts on this.
                EncryptedStoreValues(*_context.encryptedStore)
                    .setToken(QString::fromStdString(token->get<std::string>()));
            } catch (const std::exception&) {
                // The login operation still sees the answer.
            }
        }
    }
    response.data = std::move(value);
    co_return response;
}

namespace {

// A Base64 digit's value; -1 for any other byte.
constexpr std::array<qint8, 256> kBase64Digits = [] {
    std::array<qint8, 256> digits{};
    digits.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A digit's position is its value: 'A' gives 0, 'a' 26, '0' 52 and '/' 63.
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        digits[static_cast<unsigned char>(alphabet[i])] = qint8(i);
    return digits;
}();

// Whole groups of four digits, the last one padded with at most two '='; none
// for any other text. Such a text means the same to every strict decoder.
std::optional<QByteArray> decodePaddedBase64(QByteArrayView text) {
    // An empty text passes and decodes to an empty array, not to a failure.
    if (text.size() % 4 != 0)
        return std::nullopt;
    const qsizetype padding = text.endsWith("==") ? 2 : text.endsWith('=') ? 1 : 0;
    QByteArray out(text.size() / 4 * 3, Qt::Uninitialized);
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    const qsizetype digits = text.size() - padding;
    // Any byte outside the alphabet sets the sign bit; checked once at the end.
    int invalid = 0;
    qsizetype i = 0;
    // Takes only groups without padding. "QUJD" has the values 16, 20, 9 and 3, which join to
    // 0x414243, the bytes of "ABC". A '=' met here is no digit and makes the text invalid.
    for (; i + 4 <= digits; i += 4) {
        const int a = kBase64Digits[from[i]];
        const int b = kBase64Digits[from[i + 1]];
        const int c = kBase64Digits[from[i + 2]];
        const int d = kBase64Digits[from[i + 3]];
        invalid |= a | b | c | d;
        const int group = a << 18 | b << 12 | c << 6 | d;
        *to++ = static_cast<unsigned char>(group >> 16);
        *to++ = static_cast<unsigned char>(group >> 8);
        *to++ = static_cast<unsigned char>(group);
    }
    // The last group holds three digits for two bytes, or two digits for one. "QUI=" gives 16, 20
    // and 8, joined to 0x414200, of which 0x41 and 0x42 are kept.
    if (padding > 0) {
        const int a = kBase64Digits[from[i]];
        const int b = kBase64Digits[from[i + 1]];
        const int c = padding == 1 ? kBase64Digits[from[i + 2]] : 0;
        invalid |= a | b | c;
        const int group = a << 18 | b << 12 | c << 6;
        *to++ = static_cast<unsigned char>(group >> 16);
        if (padding == 1)
            *to++ = static_cast<unsigned char>(group >> 8);
    }
    if (invalid < 0)
        return std::nullopt;
    // Three bytes were reserved for each group, so the one or two that padding stands for are cut
    // off.
    out.truncate(to - reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

} // namespace

std::optional<QByteArray> decodeBase64(QByteArrayView text) {
    if (std::optional<QByteArray> bytes = decodePaddedBase64(text))
        return bytes;
    // Decoded in place of a copy; the text outlives the view.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), text.size()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return std::nullopt;
    return std::move(decoded.decoded);
}

// Needs more than 16 bytes of input, which the caller checks. For 48 bytes, 16 are the IV and 32
// the cipher text; a JSON text of 20 bytes comes out as 16 from the update and 4 from the final
// call, and the 12 padding bytes are dropped.
Json decryptData(const QByteArray& ivAndCipher, const QByteArray& key) {
    // OpenSSL is given the key as a bare pointer and reads 16 bytes, so a shorter key would be
    // read past its end.
    if (key.size() != 16)
        throw decryptionFailure(QStringLiteral("the key is not 16 bytes"));
    const auto* iv = reinterpret_cast<const unsigned char*>(ivAndCipher.constData());
    const auto* cipher = iv + 16;
    const int cipherSize = int(ivAndCipher.size() - 16);
    CipherContext context;
    // EVP_DecryptUpdate may need up to one block more than its input, hence the extra 16 bytes.
    QByteArray plain(cipherSize + 16, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    int last = 0;
    // The calls must run in this order, and the chain stops at the first failure. A wrong key
    // usually shows only in the padding test of the final call; where the padding happens to fit,
    // the UTF-8 and JSON tests below are left to catch it.
    if (!context.ctx ||
        EVP_DecryptInit_ex(context.ctx, EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()), iv) != 1 ||
        EVP_DecryptUpdate(context.ctx, out, &written, cipher, cipherSize) != 1 ||
        EVP_DecryptFinal_ex(context.ctx, out + written, &last) != 1)
        throw decryptionFailure(QStringLiteral("bad key or padding"));
    plain.truncate(written + last);
    if (!QUtf8StringView(plain).isValidUtf8())
        throw decryptionFailure(QStringLiteral("the data is not UTF-8"));
    Json value = Json::parse(plain.cbegin(), plain.cend(), nullptr, false);
    if (value.is_discarded())
        throw decryptionFailure(QStringLiteral("the data is not JSON"));
    return value;
}

// PrintLogInterceptor

QCoro::Task<Response> PrintLogInterceptor::onResponse(Response response) {
    // Comes last in the chain, so an answer an earlier hook rejected gets no line, while a re-sent
    // one gets two: from its own chain and from the first request's.
    qDebug("[APP] %s %s -> %d", response.options.method.constData(), qPrintable(response.options.path),
           response.status);
    co_return response;
}

// RequestOptions

void RequestOptions::setHeader(const QByteArray& name, const QByteArray& value) {
    // Names match without regard to case and the first spelling stays, so setting "content-type"
    // after "Content-Type" changes only the value. This is what lets a request pass the header
    // hook twice.
    for (auto& [key, current] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            current = value;
            return;
        }
    }
    headers.append({name, value});
}

std::optional<QByteArray> RequestOptions::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// Both the signature and Network::send call this, so what is signed is what is sent; a change of
// format here changes both together. A body holding JSON null gives the text null, not an empty
// one.
QByteArray RequestOptions::bodyText() const {
    if (!body)
        return {};
    return QByteArray::fromStdString(body->dump());
}

} // namespace nuvora
