#pragma once

// The account client against the real local account service: the service runs
// as a child process per test suite (its own state folder, free ports, a CA of
// its own), and every test gets a fresh client (stores, hooks, Network, API)
// built from the service's sandbox.json with TLS verification on.

#include "models/json.h"
#include "network/account_hooks.h"
#include "network/account_settings.h"
#include "network/api.h"
#include "network/network_instance.h"
#include "storage/kv_store.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace nuvora::test {

// One run of the service program. Stopped (SIGTERM, then waited for) when destroyed.
class SandboxProcess final {
public:
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    // Starts the program and waits (at most `limit`) for its sandbox.json; none
    // and `error` when it did not come up.
    static std::unique_ptr<SandboxProcess> start(QString& error,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

    const Json& info() const { return _info; }
    // The client's settings for this run: its base URLs, shared values and CA.
    AccountSettings accountSettings() const;
    QString caFile() const { return QString::fromStdString(_info.value("caFile", std::string())); }
    QList<QUrl> baseUrls() const;

    // The control interface; each call fails the test (and throws) when the
    // interface does not answer 200.
    Json control(const QByteArray& method, const QString& path, const Json& body = nullptr) const;
    void setFault(int host, const char* fault) const;
    // Queues a scripted answer ("path" relative to "/api/").
    void script(const Json& answer) const;
    // The received-request log, optionally only those to `path` (relative to "/api/").
    Json requests(const QString& path = {}) const;
    // The newest code sent for `scene` to `target` (an e-mail, or "+86 138...").
    QString lastCode(const QString& scene, const QString& target) const;
    // Back to a clean service between tests: hosts up, no scripts, defaults, empty log.
    void reset() const;

private:
    SandboxProcess() = default;

    QTemporaryDir _stateParent;
    QString _stateDir;
    QProcess _process;
    Json _info;
};

// The controller's side as a running client has it: the device login and the
// profile go to the real service, the rest is recorded.
class SandboxHooks final : public AccountHooks {
public:
    API* api = nullptr;
    Network* network = nullptr;
    KvStore* encrypted = nullptr;
    bool attached = true;
    QStringList toasts;
    int deviceLogins = 0;
    int reLogins = 0; // sign-in screens opened
    int profileLoads = 0;
    int profileClears = 0;
    std::optional<Json> profile; // the held profile

    bool isLogin() override;
    bool isContextAttached() override { return attached; }
    QCoro::Task<void> deviceLogin() override;
    QCoro::Task<void> reLogin() override;
    QCoro::Task<void> getProfile() override;
    QCoro::Task<void> clearProfile() override;
    void toast(const QString& text) override { toasts.append(text); }
    QCoro::Task<QString> versionString() override { co_return QStringLiteral("6"); }
    QSize logicalViewSize() override { return {1066, 640}; }
};

// The error lines the process-wide logger writes from its creation on (their
// message lines, without the level mark).
class LoggedErrors final {
public:
    LoggedErrors();
    QStringList lines() const;
    bool contains(const QString& part) const;
    QString all() const { return lines().join(u'\n'); }

private:
    qint64 _start = 0;
};

class SandboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    void SetUp() override;

    // A client as start-up builds it, on `settings` (this run's by default),
    // pointed at host `host` (no host selection).
    struct Client {
        std::unique_ptr<Network> network;
        std::unique_ptr<API> api;
    };
    Client makeClient(const AccountSettings& settings, std::chrono::milliseconds timeout);

    QString token() const;
    void setToken(const QString& value);
    // Signs in with the seeded member account and loads its profile.
    void signInAsMember();
    const Json& member() const;
    // One header of a recorded request; none when it was not sent.
    static std::optional<QString> header(const Json& record, const char* name);

    static inline std::unique_ptr<SandboxProcess> sandbox;
    static inline QString startError;

    static constexpr std::chrono::milliseconds kTimeout{1500};

    QTemporaryDir dir;
    std::unique_ptr<KvStore> plain;
    std::unique_ptr<KvStore> encrypted;
    SandboxHooks hooks;
    std::unique_ptr<Network> network;
    std::unique_ptr<API> api;
};

} // namespace nuvora::test
