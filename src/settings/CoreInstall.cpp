#include "settings/CoreInstall.h"

#include <QCoroSignal>

CoreInstall& CoreInstall::instance()
{
    static CoreInstall install;
    return install;
}

void CoreInstall::begin()
{
    m_running = true;
}

void CoreInstall::end()
{
    m_running = false;
    Q_EMIT ended();
}

QCoro::Task<> CoreInstall::finished()
{
    CoreInstall& install = instance();
    if (install.m_running) {
        co_await qCoro(&install, &CoreInstall::ended);
    }
}
