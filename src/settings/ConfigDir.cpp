#include "settings/ConfigDir.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace ConfigDir
{
    std::optional<QString> fromHome()
    {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty()) {
            return std::nullopt;
        }
        return home + QLatin1String(dirName);
    }

    void ensure(const QString& path)
    {
        constexpr auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        QFileInfo info(path);
        if (!info.isDir()) {
            const QString parent = info.absolutePath();
            if (!QDir().mkpath(parent) || !QDir().mkdir(path, ownerOnly)) {
                if (!QFileInfo(path).isDir()) {
                    throw std::runtime_error(QStringLiteral("cannot create directory %1").arg(path).toStdString());
                }
            }
        } else if (info.isWritable() && (info.permissions() & (QFile::ReadGroup | QFile::ReadOther))) {
            // A directory made by an older run with open permissions still holds node passwords.
            QFile::setPermissions(path, ownerOnly);
        }
    }
}
