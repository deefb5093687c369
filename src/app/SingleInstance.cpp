#include "app/SingleInstance.h"

#include "settings/ConfigDir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    constexpr qsizetype maxRequest = 64;

    // A directory is safe when it is a real directory (no link), the user's own, and closed to
    // everyone else: nobody else can place or reach a socket in it.
    bool isPrivateDirectory(const QString& path)
    {
        struct stat info
        {
        };
        if (path.isEmpty() || lstat(QFile::encodeName(path).constData(), &info) != 0) {
            return false;
        }
        return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
    }

    // A directory of this user's own that others may enter is closed to them; one of someone
    // else's, or a link, is left alone.
    bool makePrivate(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        mkdir(name.constData(), 0700);
        const int fd = open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat info
        {
        };
        const bool own = fstat(fd, &info) == 0 && info.st_uid == geteuid();
        if (own && (info.st_mode & 077) != 0) {
            fchmod(fd, 0700);
        }
        close(fd);
        return own && isPrivateDirectory(path);
    }

    QString privateDirectory()
    {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (isPrivateDirectory(runtime)) {
            return runtime;
        }
        const QString own = QDir::tempPath() + QStringLiteral("/vantrel-desktop-%1").arg(geteuid());
        if (makePrivate(own)) {
            return own;
        }
        // Someone else holds that name: a directory under the configuration directory instead, so
        // that one client per user still holds.
        const std::optional<QString> config = ConfigDir::fromHome();
        if (!config) {
            return {};
        }
        try {
            ConfigDir::ensure(*config);
        } catch (const std::exception&) {
            return {};
        }
        const QString run = *config + QStringLiteral("/run");
        return makePrivate(run) ? run : QString();
    }

    // Connects to the socket at the path; -1 when nobody listens there.
    int connectTo(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address{};
        if (name.isEmpty() || size_t(name.size()) >= sizeof(address.sun_path)) {
            return -1;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) {
            return -1;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
}

QString SingleInstance::socketPath()
{
    const QString directory = privateDirectory();
    if (directory.isEmpty()) {
        return {};
    }
    // Clients on different configuration directories do not share anything, so each has its own.
    const QByteArray home = ConfigDir::fromHome().value_or(QString()).toUtf8();
    const QString tag
        = QString::fromLatin1(QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(12));
    const QString path = directory + QStringLiteral("/vantrel-desktop-%1.socket").arg(tag);
    return QFile::encodeName(path).size() < qsizetype(sizeof(sockaddr_un::sun_path)) ? path : QString();
}

SingleInstance::Activation SingleInstance::activate(const QString& path, std::chrono::milliseconds timeout)
{
    const int fd = connectTo(path);
    if (fd < 0) {
        return Activation::NoClient;
    }
    bool answered = false;
    const qsizetype length = qsizetype(std::strlen(request));
    if (write(fd, request, size_t(length)) == length) {
        pollfd wait{fd, POLLIN, 0};
        char buffer[8] = {};
        if (poll(&wait, 1, int(timeout.count())) == 1 && read(fd, buffer, sizeof(buffer) - 1) > 0) {
            answered = qstrcmp(buffer, reply) == 0;
        }
    }
    close(fd);
    return answered ? Activation::Activated : Activation::NoAnswer;
}

SingleInstance::SingleInstance(QString path, QObject* parent)
    : QObject(parent)
    , m_path(std::move(path))
{
}

SingleInstance::~SingleInstance()
{
    for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it) {
        close(it.key());
    }
    if (m_listener >= 0) {
        close(m_listener);
        // Ours while we listened: a later launch then finds no stale socket to test.
        unlink(QFile::encodeName(m_path).constData());
    }
}

bool SingleInstance::bind()
{
    const QByteArray name = QFile::encodeName(m_path);
    sockaddr_un address{};
    if (name.isEmpty() || size_t(name.size()) >= sizeof(address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    m_listener = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SingleInstance::accept);
    return true;
}

bool SingleInstance::listen()
{
    if (m_path.isEmpty() || m_listener >= 0) {
        return m_listener >= 0;
    }
    if (bind()) {
        return true;
    }
    if (errno != EADDRINUSE) {
        return false;
    }
    const int fd = connectTo(m_path);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    // Nobody answers: the socket of a client that ended without removing it.
    unlink(QFile::encodeName(m_path).constData());
    return bind();
}

bool SingleInstance::isListening() const
{
    return m_listener >= 0;
}

void SingleInstance::accept()
{
    for (;;) {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        m_requests.insert(fd, QByteArray());
        connect(notifier, &QSocketNotifier::activated, this, [this, fd, notifier] { readFrom(fd, notifier); });
    }
}

void SingleInstance::readFrom(int fd, QSocketNotifier* notifier)
{
    char buffer[maxRequest];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        return drop(fd, notifier);
    }
    QByteArray& sent = m_requests[fd];
    sent.append(buffer, got);
    const qsizetype end = sent.indexOf('\n');
    if (end < 0) {
        // Only a line is a request; anything longer than one is dropped.
        if (sent.size() > maxRequest) {
            drop(fd, notifier);
        }
        return;
    }
    if (sent.left(end + 1) == request) {
        Q_EMIT activationRequested();
        const qsizetype length = qsizetype(std::strlen(reply));
        // A few bytes into an empty socket buffer: they fit, or the asker is gone.
        [[maybe_unused]] const ssize_t written = send(fd, reply, size_t(length), MSG_NOSIGNAL);
    }
    drop(fd, notifier);
}

void SingleInstance::drop(int fd, QSocketNotifier* notifier)
{
    notifier->setEnabled(false);
    notifier->deleteLater();
    m_requests.remove(fd);
    close(fd);
}
