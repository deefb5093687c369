#pragma once

#include <QString>

#include <memory>

class TrayFacility;

// One desktop notification.
struct Notification
{
    QString identifier; // notifications that share one replace each other where the desktop allows
    QString title;
    QString subtitle;
    QString body;
    bool silent = true;

    // Posts it through the process's notifier.
    void show() const;
    // The text under the title: the subtitle, if any, on a line above the body.
    QString text() const;

    bool operator==(const Notification&) const = default;
};

// Where notifications appear. Posting never waits for the platform and never reports a failure:
// a notification the desktop refuses is simply not seen.
class Notifier
{
public:
    virtual ~Notifier() = default;

    virtual void post(const Notification& notification) = 0;

    // The desktop's notification server where one answers on the session bus, else the tray icon's
    // own message (the notification centre on macOS); chosen when the first notification comes.
    static std::unique_ptr<Notifier> forDesktop(TrayFacility& tray);
};
