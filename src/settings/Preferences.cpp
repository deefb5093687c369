#include "settings/Preferences.h"

#include "base/Console.h"
#include "settings/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

    // A key as the settings file spells it: letters, digits, '_', '-' and '.' as they are, anything
    // else as %XX or %UXXXX.
    QByteArray escapedKey(const QString& key)
    {
        QByteArray out;
        for (const QChar c : key) {
            const char16_t ch = c.unicode();
            if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'
                || ch == '-' || ch == '.') {
                out += char(ch);
            } else if (ch <= 0xFF) {
                out += '%' + QByteArray::number(ch, 16).rightJustified(2, '0').toUpper();
            } else {
                out += "%U" + QByteArray::number(ch, 16).rightJustified(4, '0').toUpper();
            }
        }
        return out;
    }

    // A text value as a quoted string of the settings file, read back exactly as it was.
    QByteArray quotedValue(const QString& value)
    {
        QString out = QStringLiteral("\"");
        bool escapeNextIfHex = false;
        // A leading '@' marks a typed value; doubled, it stands for itself.
        const QString text = value.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + value : value;
        for (const QChar c : text) {
            const char16_t ch = c.unicode();
            const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
            if (ch == '"' || ch == '\\') {
                out += QLatin1Char('\\');
                out += c;
            } else if (ch == '\n') {
                out += QLatin1String("\\n");
            } else if (ch == '\r') {
                out += QLatin1String("\\r");
            } else if (ch == '\t') {
                out += QLatin1String("\\t");
            } else if (ch < 0x20 || ch == 0x7F || (escapeNextIfHex && hex)) {
                // A hexadecimal escape runs on while digits follow, so a digit after one is escaped too.
                out += QStringLiteral("\\x%1").arg(int(ch), 4, 16, QLatin1Char('0'));
                escapeNextIfHex = true;
                continue;
            } else {
                out += c;
            }
            escapeNextIfHex = false;
        }
        out += QLatin1Char('"');
        return out.toUtf8();
    }

    QByteArray iniText(const QHash<QString, QString>& values)
    {
        QStringList keys = values.keys();
        std::sort(keys.begin(), keys.end());
        QByteArray text = "[General]\n";
        for (const QString& key : keys) {
            text += escapedKey(key) + '=' + quotedValue(values.value(key)) + '\n';
        }
        return text;
    }

    // The file holds the nodes' passwords: it and its directory are closed to everyone else.
    void closeToOthers(const QString& path, mode_t mode)
    {
        struct stat info
        {
        };
        const QByteArray name = QFile::encodeName(path);
        if (::lstat(name.constData(), &info) == 0 && !S_ISLNK(info.st_mode) && info.st_uid == ::geteuid()
            && (info.st_mode & 077) != 0) {
            ::chmod(name.constData(), mode);
        }
    }
}

Preferences::Preferences()
{
    m_writer.setMaxThreadCount(1);
    m_writer.setExpiryTimeout(5000);

    auto settings = openSettings();
    m_fileName = settings->fileName();
    closeToOthers(QFileInfo(m_fileName).path(), 0700);
    closeToOthers(m_fileName, 0600);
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
    // Every launch sets some values to what they already are (the language, the configuration
    // directory); rewriting the file for them costs the start-up a write and a disk flush. After a
    // failed write the file may lack any value, so then it is written again.
    if (const auto it = m_values.constFind(key); it != m_values.constEnd() && *it == value && !m_writeFailed) {
        return;
    }
    m_values.insert(key, value);
    // The whole store is written each time, into a new file renamed over the old one once it is
    // on disk: a full disk keeps the previous file instead of truncating it.
    // Waited for in the destructor, so the store outlives every write.
    m_writer.start([this, key, values = m_values, fileName = m_fileName] {
        const QString dir = QFileInfo(fileName).path();
        if (!QDir().mkpath(dir)) {
            m_writeFailed = true;
            Console::print(QStringLiteral("preference %1 not saved: cannot create %2").arg(key, dir));
            return;
        }
        closeToOthers(dir, 0700);
        const QString error = AtomicFile::replace(fileName, iniText(values), 0600);
        m_writeFailed = !error.isEmpty();
        if (!error.isEmpty()) {
            Console::print(QStringLiteral("preference %1 not saved: %2").arg(key, error));
        }
    });
}

QByteArray Preferences::fileTextForTesting(const QHash<QString, QString>& values)
{
    return iniText(values);
}

void Preferences::resetForTesting()
{
    storage().reset();
}
