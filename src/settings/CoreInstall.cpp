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
    if (m_running > 0 && --m_running == 0) {
        Q_EMIT ended();
    }
}

QCoro::Task<> CoreInstall::finished()
{
    CoreInstall& install = instance();
    if (install.running()) {
        co_await qCoro(&install, &CoreInstall::ended);
    }
}
