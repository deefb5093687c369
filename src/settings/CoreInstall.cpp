#include "settings/CoreInstall.h"

#include <QCoroSignal>
#include <QDeadlineTimer>

CoreInstall& CoreInstall::instance()
{
    static CoreInstall install;
    return install;
}

void CoreInstall::begin()
{
    ++m_running;
}

void CoreInstall::end()
{
    if (m_running == 0 || --m_running > 0) {
        return;
    }
    // On the loop, never inside the caller: the end comes from the installer's last step or from its
    // frame's destruction, and a start resumed in there would run before that caller is done.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!running()) {
                Q_EMIT ended();
            }
        },
        Qt::QueuedConnection);
}

QCoro::Task<> CoreInstall::finished(std::chrono::milliseconds limit)
{
    CoreInstall& install = instance();
    const QDeadlineTimer deadline(limit);
    while (install.running() && !deadline.hasExpired()) {
        ++install.m_waiting;
        co_await qCoro(&install, &CoreInstall::ended, std::chrono::milliseconds(deadline.remainingTime()));
        --install.m_waiting;
    }
}
