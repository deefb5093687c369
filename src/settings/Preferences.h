#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <optional>

// The one preferences store of the process: named text values persisted per user. A value set is
// seen at once by every later read; writing it to disk happens in the background, in the order set.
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

    // Tests point the store at a fresh file between cases; pending writes finish first.
    static void resetForTesting();
    // Returns once the writes set so far have ended, keeping the store.
    void waitForWritesForTesting() { m_writer.waitForDone(); }
    // The file's text for these values, as the store writes it.
    static QByteArray fileTextForTesting(const QHash<QString, QString>& values);

    ~Preferences();

private:
    Preferences();
    Q_DISABLE_COPY_MOVE(Preferences)

    QHash<QString, QString> m_values;
    QString m_fileName;
    // One writer thread keeps the writes in order and their disk flushes off the UI thread.
    QThreadPool m_writer;
    // The last write did not reach the disk (set by the writer thread).
    std::atomic<bool> m_writeFailed{false};
};
