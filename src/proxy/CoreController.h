#pragma once

#include "proxy/PlatformCommands.h"
#include "proxy/ShellRunner.h"
#include "proxy/TunnelMonitor.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CredentialStore;
class Messenger;
class NodeBloc;

// Starts, replaces and stops the proxy core for the node list page, and runs one tunnel monitor
// per start. It keeps no record of a running core: every switch asks the process listing afresh.
class CoreController final : public QObject
{
    Q_OBJECT

public:
    // Opens the password prompt over the window without waiting for it; the prompt calls one of
    // the two handlers.
    using OpenPrompt = std::function<void(std::function<void(QString)> onConfirm, std::function<void()> onCancel)>;

    static constexpr std::chrono::milliseconds startingMessageTime{20000};
    // How long the core may be without a working node before the client says it is reconnecting:
    // a short loss, such as a network change, passes unseen.
    static constexpr std::chrono::milliseconds defaultReconnectingDelay{5000};
    static constexpr auto coreCommandLine = "./vantrel -c latest.json";
    // The core's own lines on its standard output.
    static constexpr auto nodeLostLine = "vantrel: node lost:";
    static constexpr auto nodeBackLine = "vantrel: node back:";
    static constexpr auto runningLine = "vantrel: running;";
    // What the core's policy rules carry: the block that keeps traffic out of the uplink.
    static constexpr auto blockTag = "proto 247";

    CoreController(NodeBloc& bloc, Messenger& messenger, CredentialStore& credentials, OpenPrompt openPrompt,
        const PlatformCommands& commands = platformCommands,
        std::chrono::milliseconds pollPeriod = TunnelMonitor::defaultPeriod,
        std::chrono::milliseconds reconnectingDelay = defaultReconnectingDelay, QObject* parent = nullptr);

    // Stops counted together. The stop command ends every core, so a core that ends by a signal
    // after a stop from any controller sharing the count ended on purpose; after another's stop
    // only, it crashed. A controller counts alone until its owner shares one count among those
    // that start and stop the same cores.
    using StopCount = std::shared_ptr<quint64>;
    void shareStopCount(StopCount count) { m_stopsSent = std::move(count); }

    // Stops a running core, then sets the start going; throws when the process listing fails.
    QCoro::Task<> _switchNode();
    QCoro::Task<bool> _existVantrel();
    // "success" or "fail".
    QCoro::Task<QString> _killPid();
    QCoro::Task<> _vantrelStartBefore();
    // Completes when the core's run ends, normally when the core is stopped.
    QCoro::Task<> _start(QString password);

    // The prompt's handlers as the start flow gives them.
    void confirmPassword(const QString& password);
    void cancelPassword();

    // What the tray's close and exit run: the stop, and while the machine is blocked, the cleanup
    // after it, which opens the machine. "success" or "fail".
    QCoro::Task<QString> stopAndOpen();
    // At launch: a block without a running core is a dead core's, and the user is offered the way out.
    QCoro::Task<> checkForLeftBlock();
    // Whether that look has ended (found something or not): the listings it runs are over.
    bool leftBlockChecked() const { return m_leftBlockChecked; }
    // One poll of the route now, for this controller's running core (after the machine woke).
    QCoro::Task<> checkTunnelNow();

    bool isBlocked() const { return m_blocked; }
    bool isReconnecting() const { return m_reconnecting; }

Q_SIGNALS:
    // The tray is to show this connection state: a monitor's poll, or a core that ended by itself.
    void trayStateChanged(bool connected);
    // A start has set up its monitor (tests follow the polls through it).
    void monitorStarted(TunnelMonitor* monitor);
    // A start's core run has ended and the start has reported it.
    void coreEnded();
    // A dead core's block keeps the machine offline (true), or no longer does (false).
    void blockedChanged(bool blocked);
    // The running core has had no working node for longer than the delay (true), or has one again.
    void reconnectingChanged(bool reconnecting);

private:
    Q_DISABLE_COPY_MOVE(CoreController)

    struct CoreRun
    {
        std::optional<QString> failure;
        bool endedByOwnStop = false;
        bool endedBySignal = false;
    };

    QCoro::Task<> testAndStart(QString password);
    QCoro::Task<std::optional<QString>> storedPassword();
    // Runs the core until it ends; its lines drive the reconnecting state.
    QCoro::Task<CoreRun> runCore(ShellOptions options, quint64 run);
    // Sends the stop: the failure's text, or nothing when it was sent.
    QCoro::Task<std::optional<QString>> sendStop();
    // Whether the core's block is in place; nothing when the rules cannot be read.
    QCoro::Task<std::optional<bool>> blockPresent();
    QCoro::Task<> showBlockIfLeft();
    void coreLine(quint64 run, const QString& line);
    void setBlocked(bool blocked);
    // The tunnel is down where the screens said it was up: the state, the tray, a notification.
    void reportTunnelGone();
    void setReconnecting(bool reconnecting);

    NodeBloc& m_bloc;
    Messenger& m_messenger;
    CredentialStore& m_credentials;
    OpenPrompt m_openPrompt;
    const PlatformCommands& m_commands;
    std::chrono::milliseconds m_pollPeriod;
    // Runs while the newest core says it has no working node; its end shows the reconnecting state.
    QTimer m_nodeLost;
    bool m_reconnecting = false;
    bool m_blocked = false;
    bool m_leftBlockChecked = false;
    // The newest core run of this controller and its node, while it runs.
    quint64 m_runs = 0;
    std::optional<NodeModel> m_runningNode;

    StopCount m_stopsSent = std::make_shared<quint64>(0);
};
