#pragma once

#include <QCoroTask>
#include <QObject>

// Whether the launch's installer is putting the core and its data in place right now. A core run
// waits for it: on a first launch there is no core until the copy ends, and a run started before
// (connect on start, on a busy machine) would find none.
class CoreInstall final : public QObject
{
    Q_OBJECT

public:
    static CoreInstall& instance();

    void begin();
    void end();
    bool running() const { return m_running; }

    // Completes once no install runs (at once when none does).
    static QCoro::Task<> finished();

Q_SIGNALS:
    void ended();

private:
    bool m_running = false;
};
