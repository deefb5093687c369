#pragma once

#include <QObject>

#include <chrono>
#include <functional>

class QSocketNotifier;

// Ends the session cleanly when the desktop or the terminal asks: SIGTERM, SIGHUP and SIGINT run
// the given exit action on the event loop instead of killing the process, so the core is stopped
// first. A log-out sends several of these at once; all after the first are absorbed, and only one
// that comes after the grace period, once the exit action has begun, ends the process at once.
// One instance per process; the default handlers come back when it goes.
class SessionEnd final : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::seconds gracePeriod{5};

    // Catches the signals from here on; what arrives before a SessionEnd exists waits for it. Called
    // first thing in main(), before the application and the installer, so that no signal can end
    // the process halfway through writing a file.
    static void catchSignals();

    explicit SessionEnd(std::function<void()> exitAction, QObject* parent = nullptr);
    ~SessionEnd() override;

private:
    Q_DISABLE_COPY_MOVE(SessionEnd)

    void received();

    std::function<void()> m_exitAction;
    QSocketNotifier* m_notifier = nullptr;
};
