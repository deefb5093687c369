#pragma once

#include "desktop/Notifier.h"

#include <functional>
#include <memory>

void vantrelStartSuccessNotification();
void vantrelStartFailedNotification();
void vantrelCloseSuccessNotification();
void vantrelCloseFailedNotification();

// The desktop notification facility; set up once at start-up with the application name.
namespace Notifications
{
    void setup(const QString& appName);
    QString appName();

    // The process's one notifier, chosen once at start-up. Until one is installed, notifications go
    // to the desktop's notification server.
    void install(std::unique_ptr<Notifier> notifier);

    // The two switch notifications, held by the node list page and shown as often as needed.
    Notification switchSuccess();
    Notification switchFailed();

    // Logic tests read what would be posted instead of posting it; nothing is posted while set.
    using Poster = std::function<void(const Notification&)>;
    void setPosterForTesting(Poster poster);
}
