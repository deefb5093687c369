#include "app/SessionEnd.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    constexpr int handledSignals[] = {SIGTERM, SIGHUP, SIGINT};

    // Written by the handler, read on the event loop: the self-pipe.
    int g_pipe[2] = {-1, -1};
    volatile sig_atomic_t g_received = 0;

    // Only async-signal-safe calls in here.
    extern "C" void onSignal(int signal)
    {
        if (g_received != 0) {
            _exit(128 + signal);
        }
        g_received = signal;
        const int savedErrno = errno;
        const char byte = static_cast<char>(signal);
        [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
        errno = savedErrno;
    }
}

SessionEnd::SessionEnd(std::function<void()> exitAction, QObject* parent)
    : QObject(parent)
    , m_exitAction(std::move(exitAction))
{
    Q_ASSERT(g_pipe[0] < 0);
    // pipe() and fcntl(): macOS has no pipe2().
    if (pipe(g_pipe) != 0) {
        qWarning("session end: no pipe for signals: %s", strerror(errno));
        return;
    }
    for (const int fd : g_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    g_received = 0;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SessionEnd::received);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : handledSignals) {
        sigaction(signal, &action, nullptr);
    }
}

SessionEnd::~SessionEnd()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : handledSignals) {
        sigaction(signal, &action, nullptr);
    }
    delete m_notifier;
    for (int& fd : g_pipe) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void SessionEnd::received()
{
    char bytes[16];
    while (read(g_pipe[0], bytes, sizeof bytes) > 0) { }
    // Once: a further signal never reaches here, the handler ends the process itself.
    m_notifier->setEnabled(false);
    if (m_exitAction) {
        m_exitAction();
    }
}
