#include "desktop/Login1WakeNotifier.h"

Login1WakeNotifier::Login1WakeNotifier(QObject* parent)
    : Login1WakeNotifier(QDBusConnection::systemBus(), parent)
{
}

Login1WakeNotifier::Login1WakeNotifier(QDBusConnection bus, QObject* parent)
    : WakeNotifier(parent)
{
    if (!bus.isConnected()) {
        return;
    }
    // Only logind's own signal counts: another program on the bus cannot trigger the checks.
    m_listening = bus.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(managerInterface),
        QString::fromLatin1(member), this, SLOT(prepareForSleep(bool)));
}

void Login1WakeNotifier::prepareForSleep(bool sleeping)
{
    // true comes before the sleep, false after the wake.
    if (!sleeping) {
        Q_EMIT woken();
    }
}
