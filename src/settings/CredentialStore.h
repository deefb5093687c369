#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>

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
// The library's plaintext fallback stays off: without a keychain a write fails.
class KeychainCredentialStore final : public CredentialStore
{
public:
    static constexpr auto service = "vantrel";

    QCoro::Task<std::optional<QString>> read(const QString& key) override;
    QCoro::Task<> write(const QString& key, const QString& value) override;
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
