#pragma once

#include "network/account_hooks.h"
#include "network/api.h"
#include "network/network_instance.h"
#include "storage/kv_store.h"
#include "storage/store_values.h"

#include "support/loopback_http.h"
#include "support/task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace nuvora::test {

// The controller's side as the account client sees it, recorded.
class FakeHooks final : public AccountHooks {
public:
    bool signedIn = false;
    bool attached = true;
    QStringList toasts;
    int deviceLogins = 0;
    int reLogins = 0;
    int profileLoads = 0;
    int profileClears = 0;
    std::function<void()> onDeviceLogin; // what the device login does (stores a token, say)

    bool isLogin() override { return signedIn; }
    bool isContextAttached() override { return attached; }
    QCoro::Task<void> deviceLogin() override {
        ++deviceLogins;
        if (onDeviceLogin)
            onDeviceLogin();
        co_return;
    }
    QCoro::Task<void> reLogin() override {
        ++reLogins;
        co_return;
    }
    QCoro::Task<void> getProfile() override {
        ++profileLoads;
        co_return;
    }
    QCoro::Task<void> clearProfile() override {
        ++profileClears;
        co_return;
    }
    void toast(const QString& text) override { toasts.append(text); }
    QCoro::Task<QString> versionString() override { co_return QStringLiteral("6"); }
    QSize logicalViewSize() override { return {1066, 640}; }
};

inline const QString kTestSalt = QStringLiteral("saltsalt123");
inline const QByteArray kTestKey = "0123456789abcdef";
inline const QString kTestFallbackId = QStringLiteral("6F9619FF-8B86-4D01-B42D-00CF4FC964FF");

// AES-128-CBC with PKCS7, IV first, Base64: the service's encrypted data.
QByteArray encryptForTest(const QByteArray& plain, const QByteArray& key, const QByteArray& iv);

// A Network and an API over a temporary store folder, with hooks to inspect.
class NetworkFixture : public ::testing::Test {
protected:
    NetworkFixture();

    // An envelope as the service writes it.
    static QByteArray envelope(int code, const Json& data = nullptr, const QString& message = {});
    static QByteArray encryptedEnvelope(const Json& data);

    QString token() const { return EncryptedStoreValues(*encrypted).token().value_or(QString()); }
    void setToken(const QString& value) { EncryptedStoreValues(*encrypted).setToken(value); }

    // The message the request to `path` fails with; "no failure" when it succeeds.
    QString failureOf(const QString& path);

    QTemporaryDir dir;
    std::unique_ptr<KvStore> plain;
    std::unique_ptr<KvStore> encrypted;
    FakeHooks hooks;
    LoopbackHttpServer server;
    std::unique_ptr<Network> network;
    std::unique_ptr<API> api;
    qint64 now = 1'800'000'000'000;
};

} // namespace nuvora::test
