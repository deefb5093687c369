#include "settings/Preferences.h"

#include "settings/Console.h"

#include <QFile>
#include <QSettings>

#include <memory>

namespace
{
    // The process-wide store; destroyed at exit, once what is pending has been written.
    std::unique_ptr<Preferences>& storage()
    {
        static std::unique_ptr<Preferences> store;
        return store;
    }

    std::unique_ptr<QSettings> openSettings()
    {
        return std::make_unique<QSettings>(
            QSettings::NativeFormat, QSettings::UserScope, Preferences::organization, Preferences::application);
    }
}

Preferences::Preferences()
{
    m_writer.setMaxThreadCount(1);
    m_writer.setExpiryTimeout(5000);

    auto settings = openSettings();
    const QStringList keys = settings->allKeys();
    if (settings->status() == QSettings::FormatError) {
        // An unreadable file would never be written again: keep it aside for the user and start afresh.
        const QString path = settings->fileName();
        const QString aside = path + QStringLiteral(".corrupt");
        settings.reset();
        QFile::remove(aside);
        QFile::rename(path, aside);
        Console::print(QStringLiteral("preferences file unreadable, kept as %1").arg(aside));
        return;
    }
    for (const QString& key : keys) {
        m_values.insert(key, settings->value(key).toString());
    }
}

Preferences::~Preferences()
{
    m_writer.waitForDone();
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
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

void Preferences::setString(const QString& key, const QString& value)
{
    m_values.insert(key, value);
    m_writer.start([key, value] {
        auto settings = openSettings();
        settings->setValue(key, value);
        settings->sync();
        if (settings->status() != QSettings::NoError) {
            Console::print(QStringLiteral("preference %1 not saved to %2").arg(key, settings->fileName()));
        }
    });
}

void Preferences::resetForTesting()
{
    storage().reset();
}
