#include "app/SessionEnd.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    constexpr int handledSignals[] = {SIGTERM, SIGHUP, SIGINT};

    // Written by the handler, read on the event loop: the self-pipe.
    int g_pipe[2] = {-1, -1};
    volatile sig_atomic_t g_received = 0;
    // Set on the event loop when the exit action begins: from then on one stop has been attempted.
    volatile sig_atomic_t g_actionBegun = 0;
    std::atomic<long long> g_firstAtMs{0};
    static_assert(std::atomic<long long>::is_always_lock_free, "read and written in a signal handler");

    long long monotonicMs()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now); // async-signal-safe
        return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    // Only async-signal-safe calls in here.
    extern "C" void onSignal(int signal)
    {
        const int savedErrno = errno;
        if (g_received == 0) {
            g_received = signal;
            g_firstAtMs = monotonicMs();
            const char byte = static_cast<char>(signal);
            [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
        } else if (g_actionBegun != 0
            && monotonicMs() - g_firstAtMs >= std::chrono::milliseconds(SessionEnd::gracePeriod).count()) {
            _exit(128 + signal);
        }
        errno = savedErrno;
    }

    void setHandlers(void (*handler)(int))
    {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : handledSignals) {
            sigaction(signal, &action, nullptr);
        }
    }
}

void SessionEnd::catchSignals()
{
    if (g_pipe[0] >= 0) {
        return;
    }
    // pipe() and fcntl(): macOS has no pipe2().
    if (pipe(g_pipe) != 0) {
        std::fprintf(stderr, "session end: no pipe for signals: %s\n", strerror(errno));
        return;
    }
    for (const int fd : g_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    g_received = 0;
    g_actionBegun = 0;
    setHandlers(onSignal);
}

SessionEnd::SessionEnd(std::function<void()> exitAction, QObject* parent)
    : QObject(parent)
    , m_exitAction(std::move(exitAction))
{
    catchSignals();
    if (g_pipe[0] < 0) {
        return;
    }
    // A byte already waiting (a signal before this object) makes the pipe readable at once.
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SessionEnd::received);
}

SessionEnd::~SessionEnd()
{
    setHandlers(SIG_DFL);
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
    // Once: later signals never write to the pipe.
    m_notifier->setEnabled(false);
    g_actionBegun = 1;
    if (m_exitAction) {
        m_exitAction();
    }
}
