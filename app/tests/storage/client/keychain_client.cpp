// A stand-in client for the secure store tests: each run is one start of the
// client, with the bus (and so the keyring) its environment names.
//   keychain_test_client start [<token>]  -> the store steps of start-up, then
//       prints "kind <keyring|file>" and "token <stored token|none>", stores
//       <token> and prints "ok"; "failed: <why>" and code 1 when start-up stops
//   keychain_test_client read|write|replace|remove <entry> [<value>]
//       -> the keyring store itself: "value <text>", "absent", "ok" or "error: <why>"
//   keychain_test_client read-within <entry> <ms>  -> read, each keyring call limited to <ms>
#include "async/future.h"
#include "common/app_identity.h"
#include "log/logger.h"
#include "storage/keychain_secret_store.h"
#include "storage/kv_stores.h"
#include "storage/secret_store_choice.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <exception>

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void finish(int code) {
    nuvora::logger().flush();
    QCoreApplication::exit(code);
}

QCoro::Task<> start(QString token) {
    try {
        nuvora::kvStores().initialize();
        co_await nuvora::kvStores().initializeEncrypted(nuvora::secretStore());
    } catch (const std::exception& e) {
        say(QStringLiteral("failed: ") + QString::fromUtf8(e.what()));
        finish(1);
        co_return;
    }
    auto& chosen = static_cast<nuvora::ChosenSecretStore&>(nuvora::secretStore());
    const auto kind = co_await chosen.kind();
    say(QStringLiteral("kind ") + nuvora::ChosenSecretStore::kindName(*kind));
    nuvora::KvStore& store = nuvora::kvStores().encryptedStore();
    say(QStringLiteral("token ") + store.text(QStringLiteral("token")).value_or(QStringLiteral("none")));
    if (!token.isEmpty())
        store.setText(QStringLiteral("token"), token);
    say(QStringLiteral("ok"));
    finish(0);
}

QCoro::Task<> operate(QString operation, QString entry, QString value) {
    nuvora::KeychainSecretStore::Limits limits;
    if (operation == QLatin1String("read-within")) {
        limits.answer = std::chrono::milliseconds(value.toInt());
        operation = QStringLiteral("read");
    }
    nuvora::KeychainSecretStore keyring(nuvora::keyringServiceName(), limits);
    if (operation == QLatin1String("read")) {
        const auto read = co_await keyring.read(entry);
        if (read.isError())
            say(QStringLiteral("error: ") + read.message);
        else
            say(*read.data ? QStringLiteral("value ") + **read.data : QStringLiteral("absent"));
        finish(0);
        co_return;
    }
    nuvora::Result<bool> done = nuvora::Result<bool>::error(QStringLiteral("unknown operation"));
    if (operation == QLatin1String("write"))
        done = co_await keyring.write(entry, value);
    else if (operation == QLatin1String("replace"))
        done = co_await keyring.replace(entry, value);
    else if (operation == QLatin1String("remove"))
        done = co_await keyring.remove(entry);
    say(done.isError() ? QStringLiteral("error: ") + done.message : QStringLiteral("ok"));
    finish(0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (const auto failure = nuvora::setUpAppIdentity()) {
        say(QStringLiteral("failed: ") + *failure);
        return 1;
    }
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    // From the running loop, so that an end reached without waiting still ends it.
    QTimer::singleShot(0, &app, [mode, args] {
        if (mode == QLatin1String("start"))
            nuvora::detached(start(args.value(2)));
        else
            nuvora::detached(operate(mode, args.value(2), args.value(3)));
    });
    return app.exec();
}
