#pragma once

#include "proxy/PlatformCommands.h"
#include "state/NodeModel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

class Messenger;
class NodeBloc;

// Watches the routing table for the tunnel of one start: a poll per period, at most 11 polls, and
// each outcome turned into the connected state, the tray's look and a notification.
class TunnelMonitor final : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultPeriod{1000};
    static constexpr int lastPoll = 11;

    TunnelMonitor(NodeBloc& bloc, Messenger& messenger, const PlatformCommands& commands, NodeModel node,
        std::chrono::milliseconds period = defaultPeriod, QObject* parent = nullptr);

    // The first tick comes one period after this.
    void start();

    int polls() const { return m_counter; }
    bool isUp() const { return m_up; }

Q_SIGNALS:
    // A poll's outcome: the tray is to show this connection state.
    void trayStateChanged(bool connected);
    // The timer is stopped and every poll begun has been handled; the monitor deletes itself next.
    void finished();

private:
    Q_DISABLE_COPY_MOVE(TunnelMonitor)

    void tick();
    void _checkTun(QTimer& timer, const NodeModel& node);
    QCoro::Task<> poll(NodeModel node);
    void up(const NodeModel& node);
    void notYet();
    void error(const QString& failure);
    void finishIfDone();

    NodeBloc& m_bloc;
    Messenger& m_messenger;
    const PlatformCommands& m_commands;
    NodeModel m_node;
    QTimer m_timer;
    int m_counter = 0;
    int m_inFlight = 0;
    bool m_up = false;
};
