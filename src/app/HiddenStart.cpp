/*
 * Finds out whether a tray can bring the window back, without blocking the event loop.
 * trayHostPresent asks the session bus for a registered host and falls back to Qt's own check;
 * trayHostAppears repeats that question until a yes or the deadline.
 */
#include "app/HiddenStart.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QSystemTrayIcon>

#include <memory>

namespace HiddenStart
{
    QCoro::Task<bool> trayHostPresent()
    {
        // Asked anew each time: Qt decides once per process whether the bus has a tray.
        QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
            QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
        // The 1000 ms limit keeps a silent watcher from holding up the answer.
        auto watcher = std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(get, 1000));
        if (!watcher->isFinished()) {
            co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
        }
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().first().value<QDBusVariant>().variant().toBool()) {
            co_return true;
        }
        co_return QSystemTrayIcon::isSystemTrayAvailable();
    }

    QCoro::Task<bool> trayHostAppears(std::chrono::milliseconds within, std::chrono::milliseconds step)
    {
        QElapsedTimer waited;
        waited.start();
        while (true) {
            if (co_await trayHostPresent()) {
                co_return true;
            }
            // Checked after the question, so even a zero wait asks once; with 5000 and 250 ms, a
            // no at 4900 sleeps to about 5150 and asks a last time.
            if (waited.elapsed() >= within.count()) {
                co_return false;
            }
            co_await QCoro::sleepFor(step);
        }
    }
}
