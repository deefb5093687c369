#include "desktop/Notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QHash>
#include <QQueue>
#include <QVariantMap>

namespace
{
    constexpr auto service = "org.freedesktop.Notifications";
    constexpr auto path = "/org/freedesktop/Notifications";
    constexpr auto interface = "org.freedesktop.Notifications";

    QString& name()
    {
        static QString value;
        return value;
    }

    Notifications::Poster& testPoster()
    {
        static Notifications::Poster poster;
        return poster;
    }

    Notification make(const char* identifier, const QString& body, bool silent)
    {
        return {QString::fromLatin1(identifier), QStringLiteral("Vantrel"), QString(), body, silent};
    }

    // Per identifier: the id the server gave the last notification, and the ones waiting for the
    // answer to the one in flight, so that each replaces the one before it.
    struct Slot
    {
        uint serverId = 0;
        bool inFlight = false;
        QQueue<Notification> waiting;
    };

    QHash<QString, Slot>& slots()
    {
        static QHash<QString, Slot> value;
        return value;
    }

    void post(const Notification& notification);

    void sendNext(const QString& identifier)
    {
        Slot& slot = slots()[identifier];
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
        const QString body = n.subtitle.isEmpty() ? n.body : n.subtitle + QLatin1Char('\n') + n.body;

        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
            QString::fromLatin1(interface), QStringLiteral("Notify"));
        call << name() << slot.serverId << QString() << n.title << body << QStringList() << hints << int(-1);

        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            return; // no session bus: nothing to show on
        }
        slot.inFlight = true;
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), nullptr);
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, watcher, [identifier](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<uint> reply = *w;
                Slot& s = slots()[identifier];
                s.inFlight = false;
                // A missing or failing server is no error; the next notification simply starts afresh.
                if (!reply.isError()) {
                    s.serverId = reply.value();
                }
                w->deleteLater();
                sendNext(identifier);
            });
    }

    void post(const Notification& notification)
    {
        slots()[notification.identifier].waiting.enqueue(notification);
        sendNext(notification.identifier);
    }
}

void Notification::show() const
{
    if (const auto& poster = testPoster()) {
        poster(*this);
        return;
    }
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    post(*this);
#endif
}

void vantrelStartSuccessNotification()
{
    make("_vantrelStartNotification", QStringLiteral("代理已启动"), true).show();
}

void vantrelStartFailedNotification()
{
    make("_vantrelStartNotification", QStringLiteral("代理启动失败"), true).show();
}

void vantrelCloseSuccessNotification()
{
    make("_vantrelCloseNotification", QStringLiteral("代理已关闭"), true).show();
}

void vantrelCloseFailedNotification()
{
    make("_vantrelCloseNotification", QStringLiteral("代理关闭失败"), true).show();
}

namespace Notifications
{
    void setup(const QString& appName)
    {
        name() = appName;
    }

    QString appName()
    {
        return name();
    }

    Notification switchSuccess()
    {
        return make("vantrelSwitchSuccessNotification", QStringLiteral("代理已经切换!"), false);
    }

    Notification switchFailed()
    {
        return make("vantrelSwitchFailedNotification", QStringLiteral("代理切换失败!"), false);
    }

    void setPosterForTesting(Poster poster)
    {
        testPoster() = std::move(poster);
    }
}
