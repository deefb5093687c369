#include "settings/Resources.h"

#include <QCoreApplication>
#include <QDir>

namespace Resources
{
    QString root()
    {
        const QString fromEnv = qEnvironmentVariable("VANTREL_ASSETS");
        if (!fromEnv.isEmpty()) {
            return QDir::cleanPath(fromEnv);
        }
        const QString exeDir = QCoreApplication::applicationDirPath();
#if defined(Q_OS_MACOS)
        return QDir::cleanPath(exeDir + QStringLiteral("/../Resources/assets"));
#else
        return exeDir + QStringLiteral("/assets");
#endif
    }

    QString path(const QString& resource)
    {
        static const QString prefix = QStringLiteral("assets/");
        const QString relative = resource.startsWith(prefix) ? resource.mid(prefix.size()) : resource;
        return root() + QLatin1Char('/') + relative;
    }
}
