#include "settings/AtomicFile.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cctype>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

AtomicFile::AtomicFile(QString path, mode_t mode)
    : m_path(std::move(path))
    , m_mode(mode)
{
}

AtomicFile::~AtomicFile()
{
    cancel();
}

bool AtomicFile::failWithErrno()
{
    const int reason = errno;
    m_error = QStringLiteral("cannot write %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(reason)));
    cancel();
    return false;
}

namespace
{
    // mkstemp() replaces these six characters with letters and digits.
    constexpr char temporarySuffix[] = ".XXXXXX";
}

bool AtomicFile::open()
{
    cancel();
    m_temporary = QFile::encodeName(m_path) + temporarySuffix;
    // mkstemp creates the file with O_EXCL and mode 0600, so nothing can stand in its place.
    m_fd = ::mkstemp(m_temporary.data());
    if (m_fd < 0) {
        m_temporary.clear();
        return failWithErrno();
    }
    return true;
}

bool AtomicFile::write(const char* data, qint64 size)
{
    if (m_fd < 0) {
        return false;
    }
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failWithErrno();
        }
        data += written;
        size -= written;
    }
    return true;
}

bool AtomicFile::commit()
{
    if (m_fd < 0) {
        return false;
    }
    // The file's own mode only once it is whole: until then it keeps mkstemp's 0600, by which a
    // later launch knows a leftover of a write that never finished.
    if (::fchmod(m_fd, m_mode) != 0) {
        return failWithErrno();
    }
    // A full disk may only be reported when the data reaches it; the rename comes after that.
    if (::fsync(m_fd) != 0) {
        return failWithErrno();
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        return failWithErrno();
    }
    // rename() replaces a link at the target itself instead of following it.
    if (::rename(m_temporary.constData(), QFile::encodeName(m_path).constData()) != 0) {
        return failWithErrno();
    }
    m_temporary.clear();
    return true;
}

void AtomicFile::cancel()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.isEmpty()) {
        ::unlink(m_temporary.constData());
        m_temporary.clear();
    }
}

QString AtomicFile::replace(const QString& path, const QByteArray& bytes, mode_t mode)
{
    AtomicFile file(path, mode);
    if (file.open() && file.write(bytes) && file.commit()) {
        return {};
    }
    return file.errorString();
}

int AtomicFile::removeLeftovers(const QString& directory, const QStringList& targetNames)
{
    const qsizetype randomLength = qsizetype(sizeof(temporarySuffix)) - 2;
    int removed = 0;
    for (const QString& name : QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const qsizetype dot = name.size() - randomLength - 1;
        if (dot <= 0 || name.at(dot) != QLatin1Char('.') || !targetNames.contains(name.left(dot))) {
            continue;
        }
        const QString random = name.mid(dot + 1);
        if (!std::all_of(random.cbegin(), random.cend(),
                [](QChar c) { return c.unicode() < 128 && std::isalnum(c.unicode()); })) {
            continue;
        }
        const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + name);
        struct stat info
        {
        };
        // mkstemp() makes them 0600; a file of the user's own with another mode was not made here.
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
            && (info.st_mode & 07777) == 0600 && ::unlink(path.constData()) == 0) {
            ++removed;
        }
    }
    return removed;
}
