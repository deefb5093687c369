#pragma once

#include "desktop/WakeNotifier.h"

#include <QDBusConnection>

// logind's PrepareForSleep(false) on the system bus. Without a system bus (or logind) it never says
// anything, and says nothing about that either: the client then simply waits for its usual checks.
class Login1WakeNotifier final : public WakeNotifier
{
    Q_OBJECT

public:
    static constexpr auto service = "org.freedesktop.login1";
    static constexpr auto path = "/org/freedesktop/login1";
    static constexpr auto managerInterface = "org.freedesktop.login1.Manager";
    static constexpr auto member = "PrepareForSleep";

    explicit Login1WakeNotifier(QObject* parent = nullptr);
    // On another bus, for tests.
    Login1WakeNotifier(QDBusConnection bus, QObject* parent = nullptr);

    // Whether the subscription is in place.
    bool isListening() const { return m_listening; }

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    Q_DISABLE_COPY_MOVE(Login1WakeNotifier)

    bool m_listening = false;
};
