#include "platform/secret/KeychainSecretStore.h"

#include "support/AppIdentity.h"
#include "support/AsyncLatch.h"
#include "support/Clock.h"

#include <qt6keychain/keychain.h>

namespace {

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString detail;
    QString text;
    bool timedOut = false;
};

// Runs one job of QtKeychain to its end, or to the time-out, whichever comes first. The job
// deletes itself once finished, also after a time-out; its late answer is dropped.
QCoro::Task<JobOutcome> run(QKeychain::Job* job, QPointer<Clock> clock, qint64 timeoutMs)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    AsyncLatch<JobOutcome> latch;
    QObject::connect(job, &QKeychain::Job::finished, job, [latch](QKeychain::Job* done) mutable {
        JobOutcome outcome{done->error(), done->errorString(), {}, false};
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done); read && done->error() == QKeychain::NoError)
            outcome.text = read->textData();
        latch.set(outcome);
    });
    quint64 timeout = 0;
    if (clock)
        timeout = clock->callAfter(timeoutMs, [latch]() mutable {
            latch.set(JobOutcome{QKeychain::OtherError, {}, {}, true});
        });
    job->start();
    JobOutcome outcome = co_await latch;
    if (clock && timeout)
        clock->cancelCall(timeout);
    co_return outcome;
}

// Why the keyring could not serve, for the user.
QString problemOf(const JobOutcome& outcome)
{
    if (outcome.timedOut)
        return QStringLiteral("Der Schlüsselbund hat nicht rechtzeitig geantwortet.");
    // The library's own words (in English) after ours; one full stop at the end.
    QString detail = outcome.detail.isEmpty() ? QString() : QStringLiteral(": ") + outcome.detail;
    if (!detail.endsWith(QLatin1Char('.')))
        detail += QLatin1Char('.');
    switch (outcome.error) {
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        return QStringLiteral("Der Schlüsselbund ist gesperrt und wurde nicht entsperrt%1").arg(detail);
    default:
        return QStringLiteral("Kein Schlüsselbund (Secret Service, z. B. GNOME-Schlüsselbund oder KWallet) erreichbar%1").arg(detail);
    }
}

} // namespace

KeychainSecretStore::KeychainSecretStore(Clock* clock, qint64 answerTimeoutMs) : m_clock(clock), m_answerTimeoutMs(answerTimeoutMs)
{
}

QCoro::Task<SecretStore::Answer> KeychainSecretStore::read(QString key)
{
    auto* job = new QKeychain::ReadPasswordJob(AppIdentity::bundleIdentifier());
    job->setKey(key);
    const JobOutcome outcome = co_await run(job, m_clock, m_answerTimeoutMs);
    if (!outcome.timedOut && outcome.error == QKeychain::NoError)
        co_return Answer{Answer::Kind::found, outcome.text, {}};
    if (!outcome.timedOut && outcome.error == QKeychain::EntryNotFound)
        co_return Answer{Answer::Kind::missing, {}, {}};
    co_return Answer{Answer::Kind::unavailable, {}, problemOf(outcome)};
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::write(QString key, QString value)
{
    auto* job = new QKeychain::WritePasswordJob(AppIdentity::bundleIdentifier());
    job->setKey(key);
    job->setTextData(value);
    const JobOutcome outcome = co_await run(job, m_clock, m_answerTimeoutMs);
    if (!outcome.timedOut && outcome.error == QKeychain::NoError)
        co_return std::nullopt;
    co_return problemOf(outcome);
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::remove(QString key)
{
    auto* job = new QKeychain::DeletePasswordJob(AppIdentity::bundleIdentifier());
    job->setKey(key);
    const JobOutcome outcome = co_await run(job, m_clock, m_answerTimeoutMs);
    if (!outcome.timedOut && (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound))
        co_return std::nullopt;
    co_return problemOf(outcome);
}
