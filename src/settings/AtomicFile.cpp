#include "settings/AtomicFile.h"

#include <QFile>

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

bool AtomicFile::open()
{
    cancel();
    m_temporary = QFile::encodeName(m_path) + ".XXXXXX";
    // mkstemp creates the file with O_EXCL and mode 0600, so nothing can stand in its place.
    m_fd = ::mkstemp(m_temporary.data());
    if (m_fd < 0) {
        m_temporary.clear();
        return failWithErrno();
    }
    if (::fchmod(m_fd, m_mode) != 0) {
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
