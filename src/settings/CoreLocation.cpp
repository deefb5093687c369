#include "settings/CoreLocation.h"

#include "settings/Resources.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace
{
    // Why root must not trust this one path (a file or a directory), or nothing.
    QString unsafeEntry(const QString& path, bool file)
    {
        struct stat info
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            return QStringLiteral("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (file ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
            return QStringLiteral("%1 is not a %2")
                .arg(path, file ? QStringLiteral("regular file") : QStringLiteral("directory"));
        }
        if (info.st_uid != 0) {
            return QStringLiteral("%1 is owned by uid %2, not root").arg(path).arg(info.st_uid);
        }
        // The sticky bit only keeps others from replacing root's entries; they may still add
        // their own, so a world-writable directory is refused as any other.
        if (info.st_mode & (S_IWGRP | S_IWOTH)) {
            return QStringLiteral("%1 is writable by %2 (mode %3)")
                .arg(path, (info.st_mode & S_IWOTH) ? QStringLiteral("others") : QStringLiteral("its group"))
                .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
        }
        return {};
    }
}

namespace CoreLocation
{
    QString unsafePath(const QString& file, QString* resolved)
    {
        char buffer[PATH_MAX];
        if (!::realpath(QFile::encodeName(file).constData(), buffer)) {
            return QStringLiteral("%1 cannot be resolved: %2").arg(file, QString::fromLocal8Bit(std::strerror(errno)));
        }
        // Every link is resolved: what is checked, and then run, is the file itself, in directories
        // only root can change, so nobody else can swap it between the check and the run.
        const QString real = QFile::decodeName(buffer);
        if (resolved) {
            *resolved = real;
        }
        if (QString problem = unsafeEntry(real, true); !problem.isEmpty()) {
            return problem;
        }
        for (QString directory = QFileInfo(real).path();; directory = QFileInfo(directory).path()) {
            if (QString problem = unsafeEntry(directory, false); !problem.isEmpty()) {
                return problem;
            }
            if (directory == QLatin1String("/")) {
                return {};
            }
        }
    }

    Choice choose(const QString& installedCore)
    {
        if (installedCore.isEmpty()) {
            return {QString::fromLatin1(localCore), {}};
        }
        QString resolved;
        if (const QString problem = unsafePath(installedCore, &resolved); !problem.isEmpty()) {
            return {{}, QStringLiteral("the core %1 is not safe to run as root: %2").arg(installedCore, problem)};
        }
        return {resolved, {}};
    }

    Choice forThisClient()
    {
#if defined(Q_OS_LINUX)
        // Installed from the package: the root-owned core lies where the package put it.
        if (Resources::installed()) {
            return choose(Resources::path(QStringLiteral("assets/bin/apple/vantrel")));
        }
#endif
        return choose({});
    }

    QStringList withProgram(QStringList words, const QString& program)
    {
        for (QString& word : words) {
            if (word == QLatin1String(localCore)) {
                word = program;
            }
        }
        return words;
    }

    bool listsCore(const QString& processes)
    {
        static const QRegularExpression core(
            QStringLiteral("(^|\\s)\\S*/vantrel -c latest\\.json(\\s|$)"), QRegularExpression::MultilineOption);
        return core.match(processes).hasMatch();
    }
}
