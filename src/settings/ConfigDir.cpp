#include "settings/ConfigDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    [[noreturn]] void refuse(const QString& path, const QString& why)
    {
        throw std::runtime_error(QStringLiteral("configuration directory %1 refused: %2").arg(path, why).toStdString());
    }

    QString systemReason()
    {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
}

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
        const QByteArray name = QFile::encodeName(path);
        struct stat info
        {
        };
        if (::lstat(name.constData(), &info) != 0) {
            if (errno != ENOENT) {
                refuse(path, systemReason());
            }
            const QString parent = QFileInfo(path).absolutePath();
            if (!QDir().mkpath(parent) || (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)) {
                throw std::runtime_error(QStringLiteral("cannot create directory %1").arg(path).toStdString());
            }
        }

        // The directory is checked and closed through one descriptor, so what is checked is what
        // is changed. A link is followed, and whatever it leads to must pass the same checks.
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            refuse(path, errno == ENOTDIR ? QStringLiteral("not a directory") : systemReason());
        }
        const auto check = [&](struct stat& now) {
            if (::fstat(fd, &now) != 0) {
                const QString why = systemReason();
                ::close(fd);
                refuse(path, why);
            }
        };
        check(info);
        // Its files are later run with administrator rights: only the user may own or change them.
        if (info.st_uid != ::geteuid()) {
            ::close(fd);
            refuse(path, QStringLiteral("owned by another user (uid %1)").arg(info.st_uid));
        }
        if ((info.st_mode & 077) != 0) {
            // Every group and other bit goes: 0733 or 0703 become 0700.
            ::fchmod(fd, info.st_mode & 07700);
            check(info);
        }
        ::close(fd);
        if ((info.st_mode & 077) != 0) {
            refuse(path,
                QStringLiteral("still open to other users (mode %1)")
                    .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
        }
    }
}
