#include "settings/Preferences.h"

#include "settings/Console.h"

#include <QFile>

#include <memory>

namespace
{
    // The process-wide store; destroyed at exit, which flushes what is still pending.
    std::unique_ptr<Preferences>& storage()
    {
        static std::unique_ptr<Preferences> store;
        return store;
    }
}

namespace
{
    std::unique_ptr<QSettings> openSettings()
    {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           Preferences::organization, Preferences::application);
    }
}

Preferences::Preferences()
    : m_settings(openSettings())
{
    m_settings->allKeys(); // loads the file, which sets the status
    if (m_settings->status() == QSettings::FormatError) {
        // An unreadable file would never be written again: keep it aside for the user and start afresh.
        const QString path = m_settings->fileName();
        const QString aside = path + QStringLiteral(".corrupt");
        m_settings.reset();
        QFile::remove(aside);
        QFile::rename(path, aside);
        Console::print(QStringLiteral("preferences file unreadable, kept as %1").arg(aside));
        m_settings = openSettings();
    }
}

QCoro::Task<Preferences*> Preferences::obtain()
{
    co_return instance();
}

Preferences* Preferences::instance()
{
    auto& store = storage();
    if (!store) {
        store.reset(new Preferences());
    }
    return store.get();
}

std::optional<QString> Preferences::getString(const QString& key) const
{
    const QVariant value = m_settings->value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toString();
}

void Preferences::setString(const QString& key, const QString& value)
{
    m_settings->setValue(key, value);
}

void Preferences::resetForTesting()
{
    storage().reset();
}
