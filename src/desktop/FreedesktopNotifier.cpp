/*
 * Sends notifications to the session bus's notification server, one at a time per identifier.
 * post() queues a notification and sendNext() turns the oldest one into an asynchronous Notify
 * call. The reply brings the server's id, which goes into the next call for that identifier, and
 * then sendNext() runs again until the queue is empty. Different identifiers have separate slots
 * and do not wait for each other.
 */
#include "desktop/FreedesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QVariantMap>

namespace
{
    constexpr auto service = "org.freedesktop.Notifications";
    constexpr auto path = "/org/freedesktop/Notifications";
    constexpr auto interface = "org.freedesktop.Notifications";
}

FreedesktopNotifier::FreedesktopNotifier(AppName appName)
    : m_appName(appName)
    , m_slots(std::make_shared<QHash<QString, Slot>>())
{
}

bool FreedesktopNotifier::serverAvailable()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    const QString name = QString::fromLatin1(service);
    QDBusConnectionInterface* daemon = bus.interface();
    if (daemon->isServiceRegistered(name)) {
        return true;
    }
    // Not running yet is no obstacle: a name listed here is started by the bus when the first call
    // reaches it.
    const QDBusReply<QStringList> activatable = daemon->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(name);
}

void FreedesktopNotifier::post(const Notification& notification)
{
    (*m_slots)[notification.identifier].waiting.enqueue(notification);
    sendNext(notification.identifier);
}

void FreedesktopNotifier::sendNext(const QString& identifier)
{
    Slot& slot = (*m_slots)[identifier];
    // While a call is unanswered its id is unknown, so a second one sent now could not replace it;
    // the reply handler comes back for the rest.
    if (slot.inFlight || slot.waiting.isEmpty()) {
        return;
    }
    const Notification n = slot.waiting.dequeue();

    QVariantMap hints;
    if (n.silent) {
        hints.insert(QStringLiteral("suppress-sound"), true);
    } else {
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    }

    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
        QString::fromLatin1(interface), QStringLiteral("Notify"));
    // In the order Notify expects: application, replaced id (0 for a new notification), icon,
    // summary, body, actions, hints, and a timeout of -1, which leaves the duration to the server.
    call << m_appName() << slot.serverId << QString() << n.title << n.text() << QStringList() << hints << int(-1);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return; // no session bus: nothing to show on
    }
    slot.inFlight = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), nullptr);
    const std::weak_ptr<QHash<QString, Slot>> slots = m_slots;
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher, [this, slots, identifier](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            // The notifier owns the table, so a failed lock means this is gone too and must not be
            // used.
            const auto alive = slots.lock();
            if (!alive) {
                return;
            }
            const QDBusPendingReply<uint> reply = *w;
            Slot& s = (*alive)[identifier];
            s.inFlight = false;
            // A missing or failing server is no error; the next notification simply starts afresh.
            if (!reply.isError()) {
                s.serverId = reply.value();
            }
            sendNext(identifier);
        });
}
