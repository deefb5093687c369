#include "settings/Autostart.h"

#include "settings/AtomicFile.h"
#include "settings/Resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace
{
    // Where the Debian package puts the client (its packaging prefix is /usr). An unpacked or
    // relocated copy of the package still names it, so the entry outlives the copy.
    constexpr auto packageProgram = "/usr/bin/vantrel-desktop";

    // An Exec argument: quoted when it holds a character the desktop entry format reserves.
    QString execArgument(const QString& argument)
    {
        static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
        if (std::none_of(argument.begin(), argument.end(), [](QChar c) { return reserved.contains(c); })) {
            return argument;
        }
        QString quoted = argument;
        for (const QChar c : {QLatin1Char('\\'), QLatin1Char('"'), QLatin1Char('`'), QLatin1Char('$')}) {
            quoted.replace(c, QStringLiteral("\\") + c);
        }
        // The entry's string escapes come first: a backslash in Exec is written twice.
        quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
        return QLatin1Char('"') + quoted + QLatin1Char('"');
    }
}

namespace Autostart
{
    QString entryPath()
    {
        QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
        // The base directory rules ignore a relative value.
        if (base.isEmpty() || QDir::isRelativePath(base)) {
            base = QDir::homePath() + QStringLiteral("/.config");
        }
        return base + QStringLiteral("/autostart/vantrel-desktop.desktop");
    }

    QString program()
    {
        return Resources::installed() ? QString::fromLatin1(packageProgram) : QCoreApplication::applicationFilePath();
    }

    QByteArray entryText(const QString& program)
    {
        // A percent sign is a field code in Exec and is doubled.
        const QString exec = QString(execArgument(program)).replace(QLatin1Char('%'), QStringLiteral("%%"));
        return QStringLiteral("[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Vantrel Desktop\n"
                              "Comment=Start Vantrel Desktop in the tray at login\n"
                              "Exec=%1 %2\n"
                              "Icon=vantrel-desktop\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
            .arg(exec, QString::fromLatin1(hiddenOption))
            .toUtf8();
    }

    QString enable()
    {
        const QString path = entryPath();
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            return QStringLiteral("cannot create %1").arg(QFileInfo(path).absolutePath());
        }
        return AtomicFile::replace(path, entryText(program()), 0644);
    }

    QString disable()
    {
        QFile entry(entryPath());
        if (!entry.exists() && !QFileInfo(entryPath()).isSymLink()) {
            return {};
        }
        return entry.remove() ? QString()
                              : QStringLiteral("cannot remove %1: %2").arg(entryPath(), entry.errorString());
    }

    bool isEnabled()
    {
        return QFileInfo::exists(entryPath());
    }
}
