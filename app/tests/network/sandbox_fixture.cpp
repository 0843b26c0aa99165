/*
 * Runs the account service as a child process and gives each network test a client wired to it.
 * One process serves a whole test suite: it is started with random keys, writes the values it runs
 * with to a state file, and the client settings are read back from there. Tests steer and inspect
 * it through blocking HTTP calls to its control interface, while the client under test talks to
 * its API hosts. Before each test the faults, scripted answers, settings and request log are
 * reset, then new stores, client and hooks are connected. The hooks and the clients share the same
 * stores, so a login made through one is seen by the other.
 */
#include "sandbox_fixture.h"

#include "log/logger.h"
#include "network/domain/account_profile.h"
#include "storage/store_values.h"

#include "support/files.h"
#include "support/task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

#include <stdexcept>

namespace nuvora::test {

namespace {

QString randomText(int length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    // The array's size counts its closing NUL, so one is taken off: 63 bytes give 62 characters
    // and bounded() picks an index from 0 to 61.
    for (int i = 0; i < length; ++i)
        out.append(QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))]));
    return out;
}

// One blocking HTTP/1.1 exchange with the control interface (plain HTTP on
// loopback), outside the event loop, so no client coroutine runs in between.
QByteArray exchange(const QUrl& base, const QByteArray& request, int& status) {
    QTcpSocket socket;
    socket.connectToHost(base.host(), quint16(base.port()));
    if (!socket.waitForConnected(5000))
        throw std::runtime_error("the control interface does not accept connections");
    socket.write(request);
    if (!socket.waitForBytesWritten(5000))
        throw std::runtime_error("the control request could not be sent");
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // The end of the answer is the service closing the connection, which control() asks for with
    // "Connection: close"; Content-Length is not looked at. A connection that stays open ends the
    // loop after about 10 seconds.
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
        if (socket.waitForReadyRead(1000))
            answer += socket.readAll();
    }
    // Bytes that arrived together with the close are still buffered when the loop ends on the
    // changed state.
    answer += socket.readAll();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    // "HTTP/1.1 200 OK" splits into three parts and the second gives 200. An empty or malformed
    // answer leaves status 0, which the caller treats like any other failure.
    const QList<QByteArray> statusLine = answer.left(answer.indexOf("\r\n")).split(' ');
    status = statusLine.size() > 1 ? statusLine[1].toInt() : 0;
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

} // namespace

// SandboxProcess

SandboxProcess::~SandboxProcess() {
    // Also covers a start that failed before there was a process to stop.
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate(); // SIGTERM: the service removes its files and stops
    // A service that ignores the signal fails the run, but is still killed so that it does not
    // outlive the tests.
    if (!_process.waitForFinished(10000)) {
        ADD_FAILURE() << "the account service did not stop on SIGTERM";
        _process.kill();
        _process.waitForFinished(5000);
    }
}

// Returns the running service once its state file can be read, or null with the reason in `error`.
// On a failure after the launch, dropping `run` goes through the destructor, which stops the
// process if it still runs.
std::unique_ptr<SandboxProcess> SandboxProcess::start(QString& error, std::chrono::milliseconds limit) {
    std::unique_ptr<SandboxProcess> run(new SandboxProcess);
    if (!run->_stateParent.isValid()) {
        error = QStringLiteral("no temporary folder");
        return nullptr;
    }
    run->_stateDir = run->_stateParent.path() + QStringLiteral("/state");
    // Values of this run only, so nothing passes because the build's values match.
    const QStringList arguments{QStringLiteral("--state-dir"),
                                run->_stateDir,
                                QStringLiteral("--api-ports"),
                                QStringLiteral("0,0,0,0"),
                                QStringLiteral("--salt"),
                                randomText(11),
                                QStringLiteral("--response-key"),
                                randomText(16),
                                QStringLiteral("--fallback-device-id"),
                                QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()};
    run->_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Standard output is discarded, while errors go straight to the test's own error stream, so no
    // pipe has to be drained here.
    run->_process.setStandardOutputFile(QProcess::nullDevice());
    run->_process.start(QStringLiteral(NUVORA_TEST_SANDBOX_PATH), arguments);
    if (!run->_process.waitForStarted(5000)) {
        error = QStringLiteral("the account service did not start: ") + run->_process.errorString();
        return nullptr;
    }
    const QString stateFile = run->_stateDir + QStringLiteral("/sandbox.json");
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        // An early exit is reported at once with its status instead of using up the whole limit.
        if (run->_process.state() == QProcess::NotRunning) {
            error = QStringLiteral("the account service ended with status %1 before it was ready")
                        .arg(run->_process.exitCode());
            return nullptr;
        }
        // Written under a temporary name and renamed, so a file that is there is whole.
        if (QFileInfo::exists(stateFile)) {
            const QByteArray text = readFile(stateFile);
            // Parsing without exceptions yields a discarded value on bad text; that is not an
            // object, so polling goes on until the limit.
            run->_info = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
            if (run->_info.is_object())
                return run;
        }
        // Serves as the pause between polls. It returns early if the process ends, and it lets
        // QProcess notice that exit without an event loop, which the state check above depends on.
        run->_process.waitForFinished(50);
    }
    error = QStringLiteral("no sandbox.json within %1 ms").arg(limit.count());
    return nullptr;
}

QList<QUrl> SandboxProcess::baseUrls() const {
    QList<QUrl> urls;
    for (const Json& url : _info.value("apiBaseUrls", Json::array()))
        urls.append(QUrl(QString::fromStdString(url.get<std::string>())));
    return urls;
}

// Takes the salt, key and fallback id from the state file, not from the arguments of start(), so
// the client uses what the service says it runs with. A missing entry becomes an empty value.
AccountSettings SandboxProcess::accountSettings() const {
    AccountSettings settings;
    settings.baseUrls = baseUrls();
    settings.signingSalt = QString::fromStdString(_info.value("salt", std::string()));
    settings.responseKey = QByteArray::fromStdString(_info.value("responseKey", std::string()));
    settings.fallbackDeviceId = QString::fromStdString(_info.value("fallbackDeviceId", std::string()));
    settings.termsHost = QString::fromStdString(_info.value("termsHost", std::string()));
    settings.extraCaFile = caFile();
    return settings;
}

// Sends one request and returns the parsed answer. A null body is sent as no content with length
// 0. Any status but 200 records a test failure and also throws, so callers need no check of their
// own, but code in a destructor has to catch it.
Json SandboxProcess::control(const QByteArray& method, const QString& path, const Json& body) const {
    const QUrl base(QString::fromStdString(_info.value("controlUrl", std::string())));
    const QByteArray content = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    QByteArray request = method + ' ' + path.toUtf8() + " HTTP/1.1\r\n";
    // Without "Connection: close" the read loop in exchange() could wait until its time runs out.
    request += "Host: 127.0.0.1\r\nConnection: close\r\n";
    request += "Authorization: Bearer " +
               QByteArray::fromStdString(_info.value("controlToken", std::string())) + "\r\n";
    if (!content.isEmpty())
        request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + QByteArray::number(content.size()) + "\r\n\r\n" + content;
    int status = 0;
    const QByteArray answer = exchange(base, request, status);
    if (status != 200) {
        ADD_FAILURE() << method.constData() << ' ' << path.toStdString() << " answered " << status << ": "
                      << answer.constData();
        throw std::runtime_error("control call failed");
    }
    // A body that is not JSON gives a discarded value here, not an exception.
    return Json::parse(answer.constData(), answer.constData() + answer.size(), nullptr, false);
}

void SandboxProcess::setFault(int host, const char* fault) const {
    control("PUT", QStringLiteral("/control/hosts/%1").arg(host), Json{{"fault", fault}});
}

void SandboxProcess::script(const Json& answer) const {
    control("POST", QStringLiteral("/control/answers"), answer);
}

Json SandboxProcess::requests(const QString& path) const {
    const Json all = control("GET", QStringLiteral("/control/requests"));
    if (path.isEmpty())
        return all;
    // Compared as a whole, not as a prefix: "v1/nodes" matches the record "/api/v1/nodes" but not
    // "/api/v1/nodes/0".
    const std::string full = "/api/" + path.toStdString();
    Json matching = Json::array();
    for (const Json& record : all) {
        if (record.value("path", std::string()) == full)
            matching.push_back(record);
    }
    return matching;
}

QString SandboxProcess::lastCode(const QString& scene, const QString& target) const {
    QString code;
    // There is no break, so of several codes for the same scene and target the one latest in the
    // service's list wins. No match gives an empty string.
    for (const Json& sent : control("GET", QStringLiteral("/control/codes"))) {
        if (sent.value("scene", std::string()) == scene.toStdString() &&
            sent.value("target", std::string()) == target.toStdString())
            code = QString::fromStdString(sent.value("code", std::string()));
    }
    return code;
}

// Undoes what setFault() and script() set up, for the four hosts started with "0,0,0,0". It sends
// nothing for seeds or users, so a test that changes those has to restore them itself or leave
// them changed for the rest of the suite.
void SandboxProcess::reset() const {
    for (int host = 0; host < 4; ++host)
        setFault(host, "none");
    control("DELETE", QStringLiteral("/control/answers"));
    control("PUT",
            QStringLiteral("/control/settings"),
            Json{{"encryptAnswers", true},
                 {"enforceSignature", true},
                 {"timestampWindowSeconds", 300},
                 {"clockOffsetMs", 0}});
    control("DELETE", QStringLiteral("/control/requests"));
}

// SandboxHooks

bool SandboxHooks::isLogin() {
    if (!profile)
        return false;
    const Json user = profile->value("user", Json::object());
    // A profile without the flag counts as anonymous, so only an explicit false means signed in.
    return user.value("isAnonymous", true) == false;
}

QCoro::Task<void> SandboxHooks::deviceLogin() {
    ++deviceLogins;
    if (isLogin())
        co_await api->logout(); // which ends in the device login
    else
        co_await api->deviceLogin();
}

QCoro::Task<void> SandboxHooks::reLogin() {
    ++reLogins;
    co_await api->deviceLogin();
}

QCoro::Task<void> SandboxHooks::getProfile() {
    ++profileLoads;
    const std::optional<AccountProfile> loaded = co_await api->getProfile();
    // A failed load keeps the previous profile, both in memory and in the store.
    if (!loaded)
        co_return;
    profile = toJson(*loaded);
    EncryptedStoreValues(*encrypted).setProfile(QString::fromStdString(profile->dump()));
}

QCoro::Task<void> SandboxHooks::clearProfile() {
    ++profileClears;
    profile.reset();
    EncryptedStoreValues(*encrypted).setProfile(std::nullopt);
    co_return;
}

// LoggedErrors

LoggedErrors::LoggedErrors() {
    // Lines still buffered must reach the file first; otherwise they would land behind the
    // recorded size and count as new.
    logger().flush();
    _start = QFileInfo(logger().output().filePath()).size();
}

QStringList LoggedErrors::lines() const {
    logger().flush();
    // The start is a byte offset, so the cut is made before the text is decoded as UTF-8.
    const QByteArray tail = readFile(logger().output().filePath()).mid(_start);
    return QString::fromUtf8(tail).split(u'\n', Qt::SkipEmptyParts);
}

bool LoggedErrors::contains(const QString& part) const {
    return all().contains(part);
}

// SandboxTest

void SandboxTest::SetUpTestSuite() {
    // A failed start is not reported here; each SetUp() then fails with the reason kept in
    // startError.
    sandbox = SandboxProcess::start(startError);
}

void SandboxTest::TearDownTestSuite() {
    sandbox.reset();
}

void SandboxTest::SetUp() {
    ASSERT_TRUE(sandbox) << "the account service is not running: " << startError.toStdString();
    sandbox->reset();
    plain = std::make_unique<KvStore>(dir.path() + QStringLiteral("/mmkv"), QStringLiteral("mmkv.default"));
    encrypted = std::make_unique<KvStore>(dir.path() + QStringLiteral("/mmkv"),
                                          QStringLiteral("encrypted_kv"),
                                          QStringLiteral("a test secret of some length"));
    Client client = makeClient(sandbox->accountSettings(), kTimeout);
    network = std::move(client.network);
    api = std::move(client.api);
    network->initClient(sandbox->baseUrls().value(0));
    // makeClient() has already handed out the address of `hooks`, so these pointers must be set
    // before the first request can call back into them.
    hooks.api = api.get();
    hooks.network = network.get();
    hooks.encrypted = encrypted.get();
}

// Builds a client on the fixture's stores and hooks, so a second one made with other settings
// shares the stored token with the first.
SandboxTest::Client SandboxTest::makeClient(const AccountSettings& settings,
                                            std::chrono::milliseconds timeout) {
    InterceptorContext context;
    context.hooks = &hooks;
    context.defaultStore = plain.get();
    context.encryptedStore = encrypted.get();
    context.documentsDirectory = dir.path();
    context.signingSalt = settings.signingSalt;
    context.responseKey = settings.responseKey;
    context.fallbackDeviceId = settings.fallbackDeviceId;
    context.device.deviceId = [] { return QStringLiteral("sandbox-test-device"); };
    context.device.osVersion = [] { return QStringLiteral("6.1.0"); };
    context.device.architecture = [] { return QString(); };
    context.device.appVersion = QStringLiteral("1.2.3+4");
    context.device.platform = QStringLiteral("linux");
    Network::Settings networkSettings;
    networkSettings.account = settings;
    networkSettings.timeout = timeout;
    Client client;
    client.network = std::make_unique<Network>(networkSettings, context);
    // The API keeps a plain pointer to the network. Moving the Client's unique_ptrs leaves the
    // object where it is, so the pointer stays valid as long as the network outlives the API.
    client.api = std::make_unique<API>(API::Dependencies{client.network.get(), &hooks, {}});
    return client;
}

QString SandboxTest::token() const {
    return EncryptedStoreValues(*encrypted).token().value_or(QString());
}

void SandboxTest::setToken(const QString& value) {
    EncryptedStoreValues(*encrypted).setToken(value);
}

const Json& SandboxTest::member() const {
    return sandbox->info()["accounts"][0];
}

void SandboxTest::signInAsMember() {
    ASSERT_TRUE(runTask(api->emailLogin(QString::fromStdString(member()["email"].get<std::string>()),
                                        QString::fromStdString(member()["password"].get<std::string>()))));
    // isLogin() judges by the profile held in the hooks, so it has to be loaded after the login.
    // The ASSERTs leave only this method; the calling test carries on.
    runTask(hooks.getProfile());
    ASSERT_TRUE(hooks.isLogin());
}

std::optional<QString> SandboxTest::header(const Json& record, const char* name) {
    const Json headers = record.value("headers", Json::object());
    for (const auto& [key, value] : headers.items()) {
        // HTTP header names ignore case. An absent header gives nullopt, which keeps it apart from
        // one sent empty.
        if (QString::fromStdString(key).compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return QString::fromStdString(value.get<std::string>());
    }
    return std::nullopt;
}

} // namespace nuvora::test
