#pragma once

#include <QString>

#include <functional>

// One desktop notification. Posting never waits for the platform and never reports a failure:
// a notification the desktop refuses is simply not seen.
struct Notification
{
    QString identifier; // notifications that share one replace each other where the desktop allows
    QString title;
    QString subtitle;
    QString body;
    bool silent = true;

    void show() const;

    bool operator==(const Notification&) const = default;
};

void vantrelStartSuccessNotification();
void vantrelStartFailedNotification();
void vantrelCloseSuccessNotification();
void vantrelCloseFailedNotification();

// The desktop notification facility; set up once at start-up with the application name.
namespace Notifications
{
    void setup(const QString& appName);
    QString appName();

    // The two switch notifications, held by the node list page and shown as often as needed.
    Notification switchSuccess();
    Notification switchFailed();

    // Logic tests read what would be posted instead of posting it; nothing is posted while set.
    using Poster = std::function<void(const Notification&)>;
    void setPosterForTesting(Poster poster);
}
