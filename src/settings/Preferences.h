#pragma once

#include <QCoroTask>
#include <QSettings>
#include <QString>

#include <memory>
#include <optional>

// The one preferences store of the process: named text values persisted per user. A value set is
// seen at once by every later read; writing it to disk happens in the background.
class Preferences final
{
public:
    static constexpr auto organization = "vantrel";
    static constexpr auto application = "vantrel-desktop";

    // Every request of the process yields the same store, created on first use.
    static QCoro::Task<Preferences*> obtain();
    static Preferences* instance();

    std::optional<QString> getString(const QString& key) const;
    void setString(const QString& key, const QString& value);

    // Tests point the store at a fresh file between cases.
    static void resetForTesting();

private:
    Preferences();
    Q_DISABLE_COPY_MOVE(Preferences)

    std::unique_ptr<QSettings> m_settings;
};
