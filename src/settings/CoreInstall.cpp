#include "settings/CoreInstall.h"

#include <QCoroSignal>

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

QCoro::Task<> CoreInstall::finished()
{
    CoreInstall& install = instance();
    while (install.running()) {
        ++install.m_waiting;
        co_await qCoro(&install, &CoreInstall::ended);
        --install.m_waiting;
    }
}
