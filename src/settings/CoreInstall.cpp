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
    // On the loop, never inside the caller: the last end often comes from a frame being destroyed
    // with the window it belonged to, and a start resumed there would run on that half-gone state.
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
