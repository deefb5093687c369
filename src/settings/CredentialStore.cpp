#include "settings/CredentialStore.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <stdexcept>

namespace
{
    template <typename Job> QCoro::Task<> runJob(Job* job)
    {
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        job->start();
        co_await qCoro(job, &QKeychain::Job::finished);
    }

    std::runtime_error keychainError(const QKeychain::Job& job)
    {
        // The library's text names the failure, never the value.
        return std::runtime_error(QStringLiteral("credential store: %1").arg(job.errorString()).toStdString());
    }
}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(const QString& key)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(QString::fromLatin1(service));
    job->setKey(key);
    co_await runJob(job.get());
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        throw keychainError(*job);
    }
    co_return job->textData();
}

QCoro::Task<> KeychainCredentialStore::write(const QString& key, const QString& value)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(QString::fromLatin1(service));
    job->setKey(key);
    job->setTextData(value);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError) {
        throw keychainError(*job);
    }
}

QCoro::Task<std::optional<QString>> MemoryCredentialStore::read(const QString& key)
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) {
        co_return std::nullopt;
    }
    co_return *it;
}

QCoro::Task<> MemoryCredentialStore::write(const QString& key, const QString& value)
{
    m_values.insert(key, value);
    co_return;
}
