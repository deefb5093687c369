/*
 * Reads and writes secrets through coroutines over three interchangeable stores: the OS keychain,
 * a remembering layer in front of another store, and plain memory. The keychain calls build one
 * job each and hand it to runJob(), which waits for it with a time limit; no answer and a failed
 * job both surface as exceptions, while a missing entry reads as nullopt. The remembering layer
 * answers from its hash first and asks the store behind it only for keys it does not hold.
 */
#include "settings/CredentialStore.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <stdexcept>

namespace
{
    // Runs the job; false when it did not finish in time. A late job then finishes on its own and
    // goes with the application.
    template <typename Job> QCoro::Task<bool> runJob(std::unique_ptr<Job>& job, std::chrono::milliseconds timeout)
    {
        // The unique_ptr owns the job; if the job also deleted itself on finishing, the caller
        // could not read error() afterwards and it would be freed twice.
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        job->start();
        if (co_await qCoro(job.get(), &QKeychain::Job::finished, timeout)) {
            co_return true;
        }
        // Empties the caller's pointer, so after false the caller must not touch the job.
        Job* late = job.release();
        late->setParent(QCoreApplication::instance());
        QObject::connect(late, &QKeychain::Job::finished, late, &QObject::deleteLater);
        co_return false;
    }

    std::runtime_error noAnswer()
    {
        return std::runtime_error("credential store: no answer in time");
    }

    std::runtime_error keychainError(const QKeychain::Job& job)
    {
        // The library's text names the failure, never the value.
        return std::runtime_error(QStringLiteral("credential store: %1").arg(job.errorString()).toStdString());
    }
}

KeychainCredentialStore::KeychainCredentialStore(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{
}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(const QString& key)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(QString::fromLatin1(service));
    job->setKey(key);
    if (!co_await runJob(job, m_timeout)) {
        throw noAnswer();
    }
    // Tested before the general error check, since a key that was never stored is an ordinary
    // result and not a failure.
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
    if (!co_await runJob(job, m_timeout)) {
        throw noAnswer();
    }
    if (job->error() != QKeychain::NoError) {
        throw keychainError(*job);
    }
}

RememberingCredentialStore::RememberingCredentialStore(std::unique_ptr<CredentialStore> backing)
    : m_backing(std::move(backing))
{
}

QCoro::Task<std::optional<QString>> RememberingCredentialStore::read(const QString& key)
{
    if (const auto it = m_values.constFind(key); it != m_values.constEnd()) {
        co_return *it;
    }
    // Suspends here, so a write() for the same key can run before the answer arrives; a missing
    // key is not remembered and is asked for again next time.
    const std::optional<QString> value = co_await m_backing->read(key);
    // A value written meanwhile is newer than the one read.
    if (value && !m_values.contains(key)) {
        m_values.insert(key, *value);
    }
    co_return m_values.contains(key) ? std::optional<QString>(m_values.value(key)) : value;
}

QCoro::Task<> RememberingCredentialStore::write(const QString& key, const QString& value)
{
    // Stored before the wait, so a failing backing write still leaves the value readable here.
    m_values.insert(key, value);
    co_await m_backing->write(key, value);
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
