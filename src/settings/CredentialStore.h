#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

// The platform's secure store for secrets. Values never pass through a log or a plain file.
class CredentialStore
{
public:
    virtual ~CredentialStore() = default;

    // Nothing when the key was never written; throws when the store cannot be reached.
    virtual QCoro::Task<std::optional<QString>> read(const QString& key) = 0;
    // Throws when the store refuses the value.
    virtual QCoro::Task<> write(const QString& key, const QString& value) = 0;
};

// The OS keychain (Secret Service on Linux, Keychain on macOS) under the service "vantrel".
// The library's plaintext fallback stays off: without a keychain a write fails. A keychain that
// does not answer in time (absent, or showing its own prompt) fails the call instead of holding up
// a stop or the exit.
class KeychainCredentialStore final : public CredentialStore
{
public:
    static constexpr auto service = "vantrel";
    static constexpr std::chrono::milliseconds defaultTimeout{2500};

    explicit KeychainCredentialStore(std::chrono::milliseconds timeout = defaultTimeout);

    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    QCoro::Task<> write(const QString& key, const QString& value) override;

private:
    std::chrono::milliseconds m_timeout;
};

// Keeps every value read or written for the life of the process in front of another store, so a
// password confirmed once still serves the stop and the exit where the platform has no store, or
// one that is slow to answer. Writes still go through to the other store, and fail as it fails.
class RememberingCredentialStore final : public CredentialStore
{
public:
    explicit RememberingCredentialStore(std::unique_ptr<CredentialStore> backing);

    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    QCoro::Task<> write(const QString& key, const QString& value) override;

private:
    std::unique_ptr<CredentialStore> m_backing;
    QHash<QString, QString> m_values;
};

// For logic tests that need no keyring daemon.
class MemoryCredentialStore final : public CredentialStore
{
public:
    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    QCoro::Task<> write(const QString& key, const QString& value) override;

private:
    QHash<QString, QString> m_values;
};
