#pragma once

#include "desktop/Notifier.h"

#include <QHash>
#include <QQueue>

// org.freedesktop.Notifications over the session bus: the identifier becomes replaces_id, silent the
// hint suppress-sound.
class FreedesktopNotifier final : public Notifier
{
public:
    // The application name every notification is posted under.
    using AppName = QString (*)();

    explicit FreedesktopNotifier(AppName appName);

    void post(const Notification& notification) override;

    // A notification server owns its name on the session bus, or the bus starts one on demand.
    static bool serverAvailable();

private:
    Q_DISABLE_COPY_MOVE(FreedesktopNotifier)

    void sendNext(const QString& identifier);

    // Per identifier: the id the server gave the last notification, and the ones waiting for the
    // answer to the one in flight, so that each replaces the one before it.
    struct Slot
    {
        uint serverId = 0;
        bool inFlight = false;
        QQueue<Notification> waiting;
    };

    AppName m_appName;
    // Shared with the answers in flight, which may come after the notifier is gone.
    std::shared_ptr<QHash<QString, Slot>> m_slots;
};
