/*
 * Looks for a "utun" interface in the route command's output, once per timer tick, until one shows
 * up or the ticks run out. Each tick launches a coroutine that runs the command and hands its
 * outcome to up(), notYet() or error(), which update the bloc, the tray and the notifications. The
 * polls share m_up, which silences outcomes after the first success, and m_inFlight, which delays
 * deletion until the last poll has ended.
 */
#include "proxy/TunnelMonitor.h"

#include "base/Console.h"
#include "base/Tasks.h"
#include "desktop/Messenger.h"
#include "desktop/Notifications.h"
#include "proxy/ShellRunner.h"
#include "state/NodeBloc.h"

#include <QDebug>

TunnelMonitor::TunnelMonitor(NodeBloc& bloc, Messenger& messenger, const PlatformCommands& commands, NodeModel node,
    std::chrono::milliseconds period, QObject* parent)
    : QObject(parent)
    , m_bloc(bloc)
    , m_messenger(messenger)
    , m_commands(commands)
    , m_node(std::move(node))
{
    m_timer.setInterval(period);
    connect(&m_timer, &QTimer::timeout, this, &TunnelMonitor::tick);
}

void TunnelMonitor::start()
{
    m_timer.start();
}

void TunnelMonitor::tick()
{
    ++m_counter;
    Console::print(QString::number(m_counter));
    // With lastPoll at 11, the 11th tick stops the timer but still launches its own poll below.
    if (m_counter > lastPoll - 1) {
        m_timer.stop();
    }
    _checkTun(m_timer, m_node);
}

void TunnelMonitor::_checkTun(QTimer& /*timer*/, const NodeModel& node)
{
    // Not awaited: polls may overlap, and each outcome is handled as it arrives.
    ++m_inFlight;
    fireAndForget(poll(node));
}

// Takes the node by value, since the coroutine can outlive the monitor that holds m_node.
QCoro::Task<> TunnelMonitor::poll(NodeModel node)
{
    const Alive alive(this);
    const QString command = QString::fromLatin1(m_commands.routeToOne);
    std::optional<ProcessResult> result;
    QString failure;
    try {
        const ShellRunner runner;
        const QList<ProcessResult> results = co_await runner.run(command);
        // An empty list gives a default result, whose empty output counts as not yet up rather
        // than as an error.
        result = results.value(0);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // The monitor may be destroyed during the await, so no member is touched before this check.
    if (alive.gone()) {
        co_return;
    }
    --m_inFlight;
    // Once the tunnel is up, a late answer of an earlier poll must not mark it down again.
    if (!m_up) {
        if (result) {
            qDebug() << "stdout" << result->outText();
            if (result->outText().contains(QLatin1String("utun"))) {
                up(node);
            } else {
                notYet();
            }
        } else {
            error(failure);
        }
    }
    finishIfDone();
}

void TunnelMonitor::up(const NodeModel& node)
{
    m_up = true;
    m_messenger.toast(QStringLiteral("已开启"));
    m_bloc.add(UpdateConnectedNodeEvent{node});
    m_bloc.add(UpdateConnectStatusEvent{true});
    Q_EMIT trayStateChanged(true);
    vantrelStartSuccessNotification();
    Console::print(QStringLiteral("代理已开启"));
    // finishIfDone() requires a stopped timer; polls already under way still run to their end.
    m_timer.stop();
}

void TunnelMonitor::notYet()
{
    m_bloc.add(UpdateConnectStatusEvent{false});
    Q_EMIT trayStateChanged(false);
    vantrelStartFailedNotification();
}

void TunnelMonitor::error(const QString& failure)
{
    m_bloc.add(UpdateConnectStatusEvent{false});
    Q_EMIT trayStateChanged(false);
    vantrelCloseFailedNotification();
    qDebug() << "error" << failure;
}

void TunnelMonitor::finishIfDone()
{
    if (!m_timer.isActive() && m_inFlight == 0) {
        Q_EMIT finished();
        deleteLater();
    }
}
