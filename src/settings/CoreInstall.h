#pragma once

#include <QCoroTask>
#include <QObject>

#include <chrono>

// Whether the launch's installer is putting the core and its data in place right now. A core start
// waits for it: on a first launch there is no core until the copy ends, and a start begun before
// (connect on start, on a busy machine) would find none.
class CoreInstall final : public QObject
{
    Q_OBJECT

public:
    static CoreInstall& instance();

    // Installs may overlap (two windows' start-ups in one test process): counted.
    void begin();
    void end();
    bool running() const { return m_running > 0; }
    // How many starts wait for the install now.
    int waiting() const { return m_waiting; }

    // Completes once no install runs (at once when none does), or after the limit: a copy that
    // hangs (a stuck disk) must not hold every start; a core that is not there then fails the start
    // with its reason.
    static constexpr std::chrono::seconds longestWait{60};
    static QCoro::Task<> finished(std::chrono::milliseconds limit = longestWait);

Q_SIGNALS:
    void ended();

private:
    int m_running = 0;
    int m_waiting = 0;
};
