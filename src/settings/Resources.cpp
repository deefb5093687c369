#include "settings/Resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace
{
    struct InstalledPart
    {
        // The start of the resource's name within the tree; the empty prefix takes the rest.
        QLatin1StringView prefix;
        // Where that part lies, from the executable's directory.
        QLatin1StringView fromExecutable;
    };

#if defined(Q_OS_MACOS)
    constexpr InstalledPart installedParts[] = {
        {QLatin1StringView(""), QLatin1StringView("/../Resources/assets/")},
    };
#else
    // Debian policy and the FHS: architecture-dependent files under lib/, the rest under share/.
    constexpr InstalledPart installedParts[] = {
        {QLatin1StringView("bin/"), QLatin1StringView("/../lib/vantrel-desktop/")},
        {QLatin1StringView(""), QLatin1StringView("/../share/vantrel-desktop/")},
    };
#endif
}

namespace Resources
{
    QString locate(const QString& resource, const QString& assetsOverride, const QString& executableDir,
        bool assetsBesideExecutable)
    {
        static const QString prefix = QStringLiteral("assets/");
        const QString relative = resource.startsWith(prefix) ? resource.mid(prefix.size()) : resource;
        if (!assetsOverride.isEmpty()) {
            return QDir::cleanPath(assetsOverride + QLatin1Char('/') + relative);
        }
        if (assetsBesideExecutable) {
            return QDir::cleanPath(executableDir + QStringLiteral("/assets/") + relative);
        }
        // The last part's empty prefix takes every name the others leave.
        const InstalledPart& part = *std::ranges::find_if(
            installedParts, [&relative](const InstalledPart& p) { return relative.startsWith(p.prefix); });
        return QDir::cleanPath(executableDir + part.fromExecutable + relative);
    }

    QString path(const QString& resource)
    {
        const QString executableDir = QCoreApplication::applicationDirPath();
        return locate(resource, qEnvironmentVariable("VANTREL_ASSETS"), executableDir,
            QFileInfo(executableDir + QStringLiteral("/assets")).isDir());
    }

    bool installed()
    {
        return qEnvironmentVariableIsEmpty("VANTREL_ASSETS")
            && !QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/assets")).isDir();
    }
}
