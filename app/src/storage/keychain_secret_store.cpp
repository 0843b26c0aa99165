/*
 * Reads, writes, replaces and removes text secrets in the platform's keyring. These operations
 * first await ensureUnlocked, which off Windows talks to the Secret Service over the session bus
 * and yields a reason when the keyring cannot be used. Then makeJob builds a QtKeychain job and
 * runJob turns its finished signal into an awaitable outcome with a time limit. Failures come back
 * as Result errors with a readable text, so a caller can tell a keyring that fails from an entry
 * that is absent.
 */
#include "storage/keychain_secret_store.h"

#include "async/future.h"

#include <QCoreApplication>
#include <qt6keychain/keychain.h>

#if !defined(Q_OS_WIN)
#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#endif

#include <memory>

namespace nuvora {

namespace {

// What a finished job reported, copied out because the job deletes itself afterwards. A Result
// error from runJob means that no answer came in time; an answer that is itself a failure arrives
// as a success with `error` set, so callers have to test both.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QString text;
};

// Whole seconds print without a fraction: 10000 ms gives "10" and 2500 ms gives "2.5".
QString seconds(std::chrono::milliseconds limit) {
    return QString::number(double(limit.count()) / 1000.0);
}

// Runs the job to its end or to `limit`. A job cannot be cancelled: one that
// answers late deletes itself when it does, its answer dropped.
QCoro::Task<Result<JobOutcome>> runJob(QKeychain::Job* job, std::chrono::milliseconds limit) {
    Completer<JobOutcome> done;
    // The handler holds its own copy of `done`, which shares its state with the one awaited below.
    // A late finish can therefore still complete it after this coroutine has returned. Connecting
    // before start() leaves no gap in which the signal could be missed.
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* finished) mutable {
        JobOutcome outcome{finished->error(), finished->errorString(), {}};
        if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
            outcome.text = reader->textData();
        done.complete(outcome);
    });
    job->setAutoDelete(true);
    job->start();
    try {
        JobOutcome outcome = co_await withTimeout<JobOutcome>(done.future(), limit, {});
        co_return Result<JobOutcome>::success(outcome);
    } catch (const TimeoutError&) {
    }
    co_return Result<JobOutcome>::error(QStringLiteral("the keyring did not answer within ") +
                                        seconds(limit) + QStringLiteral(" s"));
}

// Builds a job that has not started and has no parent. Hand it to runJob, which makes it delete
// itself; settings such as the text to write must be made before that.
template <typename Job>
Job* makeJob(const QString& service, const QString& entry) {
    auto* job = new Job(service);
    // Never QtKeychain's plain-text settings file in place of the keyring.
    job->setInsecureFallback(false);
    job->setKey(entry);
    return job;
}

#if !defined(Q_OS_WIN)

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// One call to the Secret Service; the bus gives up at `limit`.
QCoro::Task<QDBusMessage> callSecrets(QDBusMessage message, std::chrono::milliseconds limit) {
    // The limit is passed in whole milliseconds, 10000 for ten seconds. When it runs out the
    // result is an error message and no exception, so callers check for ReplyMessage.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, int(limit.count()));
    co_return co_await qCoro(pending).waitForFinished();
}

QDBusMessage propertyCall(const QString& path, const QString& interface, const QString& property) {
    QDBusMessage call = QDBusMessage::createMethodCall(kSecrets, path, kProperties, QStringLiteral("Get"));
    call << interface << property;
    return call;
}

#endif

} // namespace

#if !defined(Q_OS_WIN)

// Hears the end of an unlock prompt.
class PromptWatch final : public QObject {
    Q_OBJECT
public:
    Completer<bool> dismissed;

public Q_SLOTS:
    // Connected by its signature as text, so a change of name or parameters must also be made in
    // both SLOT() uses below.
    void completed(bool wasDismissed, const QDBusVariant&) { dismissed.complete(wasDismissed); }
};

#endif

// With organization "Org" and application "App" the name is "Org/App"; with no organization, or
// one equal to the application, it is "App". Entries are filed under the service name, so a store
// opened with a changed name does not find the earlier ones.
QString keyringServiceName() {
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    if (organization.isEmpty() || organization == application)
        return application;
    return organization + u'/' + application;
}

// Resolves the default collection, reads its Locked property and, if it is locked, asks for an
// unlock and reads the property again. The second reading decides, not the unlock's own reply.
QCoro::Task<std::optional<QString>> KeychainSecretStore::ensureUnlocked() const {
#if defined(Q_OS_WIN)
    co_return std::nullopt;
#else
    if (!QDBusConnection::sessionBus().isConnected())
        co_return QStringLiteral("the keyring cannot be reached: no session bus");
    QDBusMessage aliasCall = QDBusMessage::createMethodCall(kSecrets, kServicePath, kServiceInterface,
                                                            QStringLiteral("ReadAlias"));
    aliasCall << QStringLiteral("default");
    const QDBusMessage alias = co_await callSecrets(aliasCall, _limits.answer);
    if (alias.type() != QDBusMessage::ReplyMessage)
        co_return QStringLiteral("the keyring cannot be reached: ") + alias.errorMessage();
    // value(0) gives an invalid variant when the reply has no arguments; the path is then empty
    // and is refused below like "/", the reply for an alias that is not set.
    const QString collection = alias.arguments().value(0).value<QDBusObjectPath>().path();
    // Entries are written to the default collection; without one, an absent
    // entry proves nothing.
    if (collection.isEmpty() || collection == QStringLiteral("/"))
        co_return QStringLiteral("the keyring has no default collection");

    // The first pass may ask for an unlock; the second just looks whether it worked. The person is
    // thus prompted at most once per operation.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QDBusMessage locked = co_await callSecrets(
            propertyCall(collection, kCollectionInterface, QStringLiteral("Locked")), _limits.answer);
        if (locked.type() != QDBusMessage::ReplyMessage)
            co_return QStringLiteral("the keyring cannot be reached: ") + locked.errorMessage();
        if (!locked.arguments().value(0).value<QDBusVariant>().variant().toBool())
            co_return std::nullopt;
        if (attempt > 0)
            break;

        QDBusMessage unlockCall = QDBusMessage::createMethodCall(kSecrets, kServicePath, kServiceInterface,
                                                                 QStringLiteral("Unlock"));
        unlockCall << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)});
        const QDBusMessage unlock = co_await callSecrets(unlockCall, _limits.answer);
        if (unlock.type() != QDBusMessage::ReplyMessage)
            co_return QStringLiteral("the keyring is locked: ") + unlock.errorMessage();
        // Unlock answers with the objects it opened at once and a prompt path; the path is "/"
        // when nobody has to be asked.
        const QString prompt = unlock.arguments().value(1).value<QDBusObjectPath>().path();
        if (prompt.isEmpty() || prompt == QStringLiteral("/"))
            continue; // unlocked without asking

        // The keyring asks the person; their answer ends the prompt.
        auto watch = std::make_unique<PromptWatch>();
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Listening starts before Prompt is called, since a quick Completed signal would otherwise
        // be lost and the wait would run to its limit.
        bus.connect(kSecrets, prompt, kPromptInterface, QStringLiteral("Completed"), watch.get(),
                    SLOT(completed(bool, QDBusVariant)));
        QDBusMessage promptCall =
            QDBusMessage::createMethodCall(kSecrets, prompt, kPromptInterface, QStringLiteral("Prompt"));
        promptCall << QString();
        const QDBusMessage shown = co_await callSecrets(promptCall, _limits.answer);
        bool dismissed = true;
        bool answered = false;
        if (shown.type() == QDBusMessage::ReplyMessage) {
            try {
                dismissed = co_await withTimeout<bool>(watch->dismissed.future(), _limits.unlock, {});
                answered = true;
            } catch (const TimeoutError&) {
            }
        }
        // Runs after an answer, a timeout and a failed call alike, so the bus no longer refers to
        // `watch` when it is destroyed.
        bus.disconnect(kSecrets, prompt, kPromptInterface, QStringLiteral("Completed"), watch.get(),
                       SLOT(completed(bool, QDBusVariant)));
        if (!answered) {
            // Sent without waiting for a reply: it takes down a prompt whose answer nobody awaits
            // any more.
            bus.send(QDBusMessage::createMethodCall(kSecrets, prompt, kPromptInterface,
                                                    QStringLiteral("Dismiss")));
            co_return QStringLiteral("the keyring is locked and was not unlocked within ") +
                seconds(_limits.unlock) + QStringLiteral(" s");
        }
        if (dismissed)
            co_return QStringLiteral("the keyring is locked and its unlock was declined");
    }
    co_return QStringLiteral("the keyring is locked");
#endif
}

// Expects ensureUnlocked to have succeeded. Has three results: the text, none for an entry that
// does not exist, or an error.
QCoro::Task<Result<std::optional<QString>>> KeychainSecretStore::readUnlocked(const QString& entry) const {
    const Result<JobOutcome> outcome =
        co_await runJob(makeJob<QKeychain::ReadPasswordJob>(_service, entry), _limits.answer);
    if (outcome.isError())
        co_return Result<std::optional<QString>>::error(outcome.message);
    // Tested before the general error check, which would otherwise report a missing entry as a
    // failure.
    if (outcome.data->error == QKeychain::EntryNotFound)
        co_return Result<std::optional<QString>>::success(std::nullopt);
    if (outcome.data->error != QKeychain::NoError)
        co_return Result<std::optional<QString>>::error(QStringLiteral("the keyring cannot be read: ") +
                                                        outcome.data->message);
    co_return Result<std::optional<QString>>::success(outcome.data->text);
}

QCoro::Task<Result<bool>> KeychainSecretStore::store(QString entry, QString value) const {
    auto* job = makeJob<QKeychain::WritePasswordJob>(_service, entry);
    job->setTextData(value);
    const Result<JobOutcome> outcome = co_await runJob(job, _limits.answer);
    if (outcome.isError())
        co_return Result<bool>::error(outcome.message);
    if (outcome.data->error != QKeychain::NoError)
        co_return Result<bool>::error(QStringLiteral("the keyring cannot be written: ") +
                                      outcome.data->message);
    co_return Result<bool>::success(true);
}

QCoro::Task<Result<std::optional<QString>>> KeychainSecretStore::read(QString entry) {
    if (const std::optional<QString> problem = co_await ensureUnlocked())
        co_return Result<std::optional<QString>>::error(*problem);
    co_return co_await readUnlocked(entry);
}

QCoro::Task<Result<bool>> KeychainSecretStore::write(QString entry, QString value) {
    if (const std::optional<QString> problem = co_await ensureUnlocked())
        co_return Result<bool>::error(*problem);
    // A failed lookup ends the write, because it leaves open whether there is a secret to keep.
    const Result<std::optional<QString>> existing = co_await readUnlocked(entry);
    if (existing.isError())
        co_return Result<bool>::error(existing.message);
    // Tests whether there is an entry, not what it holds: an existing entry with empty text also
    // blocks the write.
    if (*existing.data)
        co_return Result<bool>::error(QStringLiteral("the secret exists already and is kept: ") + entry);
    co_return co_await store(std::move(entry), std::move(value));
}

QCoro::Task<Result<bool>> KeychainSecretStore::replace(QString entry, QString value) {
    if (const std::optional<QString> problem = co_await ensureUnlocked())
        co_return Result<bool>::error(*problem);
    co_return co_await store(std::move(entry), std::move(value));
}

QCoro::Task<Result<bool>> KeychainSecretStore::remove(QString entry) {
    if (const std::optional<QString> problem = co_await ensureUnlocked())
        co_return Result<bool>::error(*problem);
    const Result<JobOutcome> outcome =
        co_await runJob(makeJob<QKeychain::DeletePasswordJob>(_service, entry), _limits.answer);
    if (outcome.isError())
        co_return Result<bool>::error(outcome.message);
    // An entry that is not there counts as removed, so removing twice succeeds both times.
    if (outcome.data->error != QKeychain::NoError && outcome.data->error != QKeychain::EntryNotFound)
        co_return Result<bool>::error(QStringLiteral("the keyring entry cannot be removed: ") +
                                      outcome.data->message);
    co_return Result<bool>::success(true);
}

QCoro::Task<bool> KeychainSecretStore::isSecretServiceReachable(std::chrono::milliseconds limit) {
#if defined(Q_OS_WIN)
    Q_UNUSED(limit);
    co_return true;
#else
    if (!QDBusConnection::sessionBus().isConnected())
        co_return false;
    // Any reply will do: the list of collections is not looked at and nothing is unlocked. An
    // error or a timeout gives false.
    const QDBusMessage answer = co_await callSecrets(
        propertyCall(kServicePath, kServiceInterface, QStringLiteral("Collections")), limit);
    co_return answer.type() == QDBusMessage::ReplyMessage;
#endif
}

} // namespace nuvora

#if !defined(Q_OS_WIN)
#include "keychain_secret_store.moc"
#endif
