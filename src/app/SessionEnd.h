#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Ends the session cleanly when the desktop or the terminal asks: SIGTERM, SIGHUP and SIGINT run
// the given exit action on the event loop instead of killing the process, so the core is stopped
// first. A further signal while that runs ends the process at once. One instance per process; the
// default handlers come back when it goes.
class SessionEnd final : public QObject
{
    Q_OBJECT

public:
    explicit SessionEnd(std::function<void()> exitAction, QObject* parent = nullptr);
    ~SessionEnd() override;

private:
    Q_DISABLE_COPY_MOVE(SessionEnd)

    void received();

    std::function<void()> m_exitAction;
    QSocketNotifier* m_notifier = nullptr;
};
