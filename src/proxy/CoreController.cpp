#include "proxy/CoreController.h"

#include "base/Console.h"
#include "base/Tasks.h"
#include "desktop/Messenger.h"
#include "desktop/Notifications.h"
#include "proxy/ShellRunner.h"
#include "settings/CoreInstall.h"
#include "settings/CoreLocation.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "state/NodeBloc.h"
#include "storage/ServerFileConfig.h"

#include <QDebug>
#include <QPointer>
#include <QScopeGuard>

#include <stdexcept>

namespace
{
    const QString startingText = QStringLiteral("正在启动新的代理,请稍后！");

    QString describeResults(const QList<ProcessResult>& results)
    {
        QStringList parts;
        for (const ProcessResult& r : results) {
            parts << QStringLiteral("%1: exit %2, stdout: %3, stderr: %4")
                         .arg(r.command.join(QLatin1Char(' ')))
                         .arg(r.exitCode)
                         .arg(r.outText().trimmed(), r.errText().trimmed());
        }
        return parts.join(QStringLiteral("; "));
    }

    // Set going without waiting; a store that refuses the value leaves the next launch to ask again,
    // which the user is told once.
    QCoro::Task<> storePassword(CredentialStore& store, QString value)
    {
        try {
            co_await store.write(QString::fromLatin1(PrefKeys::passwd), value);
        } catch (const std::exception& e) {
            qDebug() << "credential store:" << e.what();
            static bool told = false;
            if (!told) {
                told = true;
                Console::print(QStringLiteral("no secure credential store: the administrator password is kept for "
                                              "this session only and will be asked again at the next launch"));
            }
        }
    }
}

CoreController::CoreController(NodeBloc& bloc, Messenger& messenger, CredentialStore& credentials,
    OpenPrompt openPrompt, const PlatformCommands& commands, std::chrono::milliseconds pollPeriod,
    std::chrono::milliseconds reconnectingDelay, QObject* parent)
    : QObject(parent)
    , m_bloc(bloc)
    , m_messenger(messenger)
    , m_credentials(credentials)
    , m_openPrompt(std::move(openPrompt))
    , m_commands(commands)
    , m_pollPeriod(pollPeriod)
{
    m_nodeLost.setSingleShot(true);
    m_nodeLost.setInterval(reconnectingDelay);
    connect(&m_nodeLost, &QTimer::timeout, this, [this] { setReconnecting(true); });
}

QCoro::Task<> CoreController::_switchNode()
{
    const Alive alive(this);
    const bool running = co_await _existVantrel();
    qDebug() << "代理是否已开启:" << running;
    if (alive.gone()) {
        co_return;
    }
    if (running) {
        m_messenger.success(startingText, startingMessageTime);
        const QString stopped = co_await _killPid();
        if (alive.gone()) {
            co_return;
        }
        if (stopped == QLatin1String("success")) {
            fireAndForget(_vantrelStartBefore());
        } else {
            m_messenger.info(QStringLiteral("经清理旧的代理失败"));
        }
    } else {
        fireAndForget(_vantrelStartBefore());
    }
}

QCoro::Task<bool> CoreController::_existVantrel()
{
    // A failing listing throws on to the caller: the switch fails with it.
    const ShellRunner runner;
    const QList<ProcessResult> results = co_await runner.run(QString::fromLatin1(m_commands.listProcesses));
    const ProcessResult result = results.value(0);
    // Only the finding goes to the log: the listing holds every process's command line, and with
    // them whatever other programs were given on theirs.
    if (result.standardError.isEmpty()) {
        const bool listed = CoreLocation::listsCore(result.outText());
        qDebug() << "core in the process listing:" << listed;
        co_return listed;
    }
    qDebug() << "process listing failed:" << result.errText().section(QLatin1Char('\n'), 0, 0).left(200);
    co_return false;
}

QCoro::Task<std::optional<QString>> CoreController::storedPassword()
{
    try {
        co_return co_await m_credentials.read(QString::fromLatin1(PrefKeys::passwd));
    } catch (const std::exception& e) {
        // An unreachable store counts as no stored password.
        qDebug() << "credential store:" << e.what();
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> CoreController::sendStop()
{
    const PlatformCommands& commands = m_commands;
    const StopCount stops = m_stopsSent;
    // Without a stored password the stop still runs: sudo may not need one (root, cached
    // credentials), and otherwise it fails like a refused password.
    const std::optional<QString> password = co_await storedPassword();
    const ShellRunner runner(ShellRunner::sudoOptions(password.value_or(QString()).toLocal8Bit()));
    std::optional<QString> failure;
    ++*stops;
    try {
        const QList<ProcessResult> results = co_await runner.run(QString::fromLatin1(commands.stopCore));
        qDebug() << describeResults(results);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    co_return failure;
}

QCoro::Task<QString> CoreController::_killPid()
{
    const Alive alive(this);
    const std::optional<QString> failure = co_await sendStop();
    if (!failure) {
        co_return QStringLiteral("success");
    }
    Console::print(QStringLiteral("关闭异常"));
    if (!alive.gone()) {
        m_messenger.toast(QStringLiteral("关闭异常"));
    }
    qDebug() << "err" << *failure;
    co_return QStringLiteral("fail");
}

QCoro::Task<QString> CoreController::stopAndOpen()
{
    if (!m_blocked) {
        co_return co_await _killPid();
    }
    const Alive alive(this);
    const PlatformCommands& commands = m_commands;
    // A dead core left the block, so usually no core runs: a stop that finds none says nothing.
    const std::optional<QString> stopFailure = co_await sendStop();
    qDebug() << "stop before the cleanup:" << stopFailure.value_or(QStringLiteral("sent"));
    if (alive.gone()) {
        co_return QStringLiteral("fail");
    }
    const std::optional<QString> password = co_await storedPassword();
    ShellOptions options = ShellRunner::sudoOptions(password.value_or(QString()).toLocal8Bit());
    options.workingDirectory = Preferences::instance()->getString(QString::fromLatin1(PrefKeys::configDir));
    const ShellRunner runner(std::move(options));
    std::optional<QString> failure;
    // The same checked core as the start: never the user's copy when an installed one exists.
    const CoreLocation::Choice core = CoreLocation::forThisClient();
    try {
        if (!core.problem.isEmpty()) {
            throw std::runtime_error(core.problem.toStdString());
        }
        const ProcessResult result = co_await runner.runCommand(
            CoreLocation::withProgram(runner.words(QString::fromLatin1(commands.cleanupCore)), core.program));
        Console::print(result.outText().trimmed());
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure) {
        if (!alive.gone()) {
            setBlocked(false);
        }
        co_return QStringLiteral("success");
    }
    Console::print(QStringLiteral("关闭异常"));
    if (!alive.gone()) {
        m_messenger.toast(QStringLiteral("关闭异常"));
    }
    qDebug() << "cleanup failed:" << *failure;
    co_return QStringLiteral("fail");
}

QCoro::Task<std::optional<bool>> CoreController::blockPresent()
{
    const QString script = QString::fromLatin1(m_commands.listBlockRules);
    bool answered = false;
    // One family at a time: a kernel without IPv6 fails its listing, which hides nothing.
    for (const QString& line : script.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const ShellRunner runner;
        try {
            const QList<ProcessResult> results = co_await runner.run(line);
            answered = true;
            if (results.value(0).outText().contains(QLatin1String(blockTag))) {
                co_return true;
            }
        } catch (const std::exception& e) {
            qDebug() << "rule listing:" << e.what();
        }
    }
    co_return answered ? std::optional<bool>(false) : std::nullopt;
}

QCoro::Task<> CoreController::showBlockIfLeft()
{
    const Alive alive(this);
    const std::optional<bool> present = co_await blockPresent();
    // Rules that cannot be read may hide a block: offering the way out costs the user nothing.
    if (!alive.gone() && present.value_or(true)) {
        setBlocked(true);
    }
}

QCoro::Task<> CoreController::checkForLeftBlock()
{
    const Alive alive(this);
    const auto done = qScopeGuard([this, &alive] {
        if (!alive.gone()) {
            m_leftBlockChecked = true;
        }
    });
    const std::optional<bool> present = co_await blockPresent();
    if (alive.gone() || present != true) {
        co_return;
    }
    // A running core owns its block; a listing that fails tells nothing either way.
    bool running = true;
    try {
        running = co_await _existVantrel();
    } catch (const std::exception& e) {
        qDebug() << "process listing:" << e.what();
    }
    if (!alive.gone() && !running) {
        Console::print(QStringLiteral("a proxy core that ended without its stop left the network blocked"));
        setBlocked(true);
    }
}

QCoro::Task<> CoreController::checkTunnelNow()
{
    // Only a core of this controller that runs past its start: a start's own monitor still polls.
    if (!m_runningNode || !findChildren<TunnelMonitor*>().isEmpty()) {
        co_return;
    }
    const Alive alive(this);
    const NodeModel node = *m_runningNode;
    const QString command = QString::fromLatin1(m_commands.routeToOne);
    std::optional<ProcessResult> result;
    try {
        const ShellRunner runner;
        const QList<ProcessResult> results = co_await runner.run(command);
        result = results.value(0);
    } catch (const std::exception& e) {
        // A route query that fails says nothing about the tunnel.
        qDebug() << "route check:" << e.what();
    }
    if (alive.gone() || !result || !m_runningNode || m_runningNode->ip != node.ip) {
        co_return;
    }
    const bool carried = result->outText().contains(QLatin1String("utun"));
    const NodeState& now = m_bloc.state();
    if (carried == (now.connectStatus && now.connectedNode.ip == node.ip)) {
        co_return;
    }
    // The screens said otherwise before the sleep: they follow the tunnel now.
    if (carried) {
        m_bloc.add(UpdateConnectedNodeEvent{node});
        m_bloc.add(UpdateConnectStatusEvent{true});
        Q_EMIT trayStateChanged(true);
        vantrelStartSuccessNotification();
    } else {
        reportTunnelGone();
    }
}

void CoreController::reportTunnelGone()
{
    m_bloc.add(UpdateConnectStatusEvent{false});
    Q_EMIT trayStateChanged(false);
    vantrelCloseSuccessNotification();
}

void CoreController::setBlocked(bool blocked)
{
    if (blocked != m_blocked) {
        m_blocked = blocked;
        Q_EMIT blockedChanged(blocked);
    }
}

void CoreController::setReconnecting(bool reconnecting)
{
    if (reconnecting != m_reconnecting) {
        m_reconnecting = reconnecting;
        Q_EMIT reconnectingChanged(reconnecting);
    }
}

void CoreController::coreLine(quint64 run, const QString& line)
{
    qDebug() << "core:" << line;
    // An older core's words are about a run the screens no longer show.
    if (run != m_runs) {
        return;
    }
    if (line.startsWith(QLatin1String(nodeLostLine))) {
        if (!m_reconnecting && !m_nodeLost.isActive()) {
            m_nodeLost.start();
        }
    } else if (line.startsWith(QLatin1String(nodeBackLine)) || line.startsWith(QLatin1String(runningLine))) {
        m_nodeLost.stop();
        setReconnecting(false);
    }
    // A core that carries has taken any block a dead one left over.
    if (line.startsWith(QLatin1String(runningLine))) {
        setBlocked(false);
    }
}

QCoro::Task<CoreController::CoreRun> CoreController::runCore(ShellOptions options, quint64 run)
{
    const QPointer<CoreController> self(this);
    // Checked at each run, before sudo: a refused core fails the start with the unsafe path.
    const CoreLocation::Choice core = CoreLocation::forThisClient();
    options.onOutputLine = [self, run](const QString& line) {
        if (self) {
            self->coreLine(run, line);
        }
    };
    const ShellRunner runner(std::move(options));
    CoreRun ended;
    const StopCount stops = m_stopsSent;
    const quint64 stopsAtLaunch = *stops;
    try {
        if (!core.problem.isEmpty()) {
            throw std::runtime_error(core.problem.toStdString());
        }
        co_await runner.runCommand(
            CoreLocation::withProgram(runner.words(QString::fromLatin1(m_commands.startCore)), core.program));
    } catch (const ShellException& e) {
        ended.failure = e.text();
        ended.endedBySignal = e.result() && e.result()->endedBySignal;
        ended.endedByOwnStop = ended.endedBySignal && *stops != stopsAtLaunch;
    } catch (const std::exception& e) {
        ended.failure = QString::fromUtf8(e.what());
    }
    if (self && self->m_runs == run) {
        // Whatever the core said last is over with it; the start reports its end.
        self->m_nodeLost.stop();
        self->setReconnecting(false);
    }
    co_return ended;
}

QCoro::Task<> CoreController::_vantrelStartBefore()
{
    const Alive alive(this);
    const std::optional<QString> password = co_await storedPassword();
    if (alive.gone()) {
        co_return;
    }
    if (!password || password->isEmpty()) {
        const QPointer<CoreController> target(this);
        m_openPrompt(
            [target](QString typed) {
                if (target) {
                    target->confirmPassword(typed);
                }
            },
            [target] {
                if (target) {
                    target->cancelPassword();
                }
            });
    } else {
        fireAndForget(_start(*password));
    }
}

void CoreController::cancelPassword()
{
    m_messenger.toast(QStringLiteral("启动已撤销"));
}

void CoreController::confirmPassword(const QString& password)
{
    fireAndForget(testAndStart(password));
}

QCoro::Task<> CoreController::testAndStart(QString password)
{
    const Alive alive(this);
    const ShellRunner runner(ShellRunner::sudoOptions(password.toLocal8Bit()));
    try {
        const QList<ProcessResult> results = co_await runner.run(QString::fromLatin1(m_commands.testPassword));
        qDebug() << describeResults(results);
    } catch (const std::exception& e) {
        qDebug() << e.what();
        if (!alive.gone()) {
            m_messenger.toast(QStringLiteral("管理员密码输入不正确"));
        }
        co_return;
    }
    if (alive.gone()) {
        co_return;
    }
    // Stored before the start begins; the start does not wait for the write.
    fireAndForget(storePassword(m_credentials, password));
    fireAndForget(_start(password));
}

QCoro::Task<> CoreController::_start(QString password)
{
    const Alive alive(this);
    m_messenger.success(startingText, startingMessageTime);

    // The node is fixed here: a selection changed while the file is written does not change it.
    const std::optional<NodeModel> selected = m_bloc.state().selectedNode();
    if (!selected) {
        m_messenger.toast(QStringLiteral("没有选中的节点，代理未启动"));
        co_return;
    }
    const NodeModel node = *selected;
    const std::optional<QString> configDir
        = Preferences::instance()->getString(QString::fromLatin1(PrefKeys::configDir));
    if (!configDir || configDir->isEmpty()) {
        m_messenger.toast(QStringLiteral("没有配置目录，代理未启动"));
        co_return;
    }

    try {
        // A named writer: g++ 12 mishandles temporaries that live across a co_await.
        ServerFileConfig writer;
        const QString written = co_await writer.changeConfig(node);
        qDebug() << written;
    } catch (const std::exception& e) {
        // Starting the core on a stale file would connect to the wrong node.
        if (!alive.gone()) {
            m_messenger.toast(QStringLiteral("开启失败+") + QString::fromUtf8(e.what()));
        }
        co_return;
    }
    // Never the copy the launch is still making (none at all, on a first launch).
    co_await CoreInstall::finished();
    qDebug() << "准备启动";
    if (alive.gone()) {
        co_return;
    }
    Console::print(*configDir);

    ShellOptions options = ShellRunner::sudoOptions(password.toLocal8Bit());
    options.workingDirectory = *configDir;

    auto* monitor = new TunnelMonitor(m_bloc, m_messenger, m_commands, node, m_pollPeriod, this);
    connect(monitor, &TunnelMonitor::trayStateChanged, this, &CoreController::trayStateChanged);
    monitor->start();
    Q_EMIT monitorStarted(monitor);

    const quint64 run = ++m_runs;
    m_runningNode = node;
    const auto connectedHere = [this, &node] {
        const NodeState& now = m_bloc.state();
        return now.connectStatus && now.connectedNode.ip == node.ip;
    };
    CoreRun ended = co_await runCore(std::move(options), run);
    if (alive.gone()) {
        co_return;
    }
    // A crash (a signal this client did not send) leaves the core's block in place, and the machine
    // offline: the core is started again at once, once, and says nothing while that works. A core
    // that exits with a status has given up on purpose and is reported.
    if (!ended.endedByOwnStop && ended.endedBySignal && connectedHere() && m_runs == run) {
        qDebug() << "starting the core again:" << ended.failure.value_or(QString());
        // The stored password, as any start without a prompt: nobody is there to answer one.
        const std::optional<QString> stored = co_await storedPassword();
        if (alive.gone()) {
            co_return;
        }
        if (stored && !stored->isEmpty()) {
            ShellOptions again = ShellRunner::sudoOptions(stored->toLocal8Bit());
            again.workingDirectory = *configDir;
            ended = co_await runCore(std::move(again), run);
            if (alive.gone()) {
                co_return;
            }
        } else {
            ended = CoreRun{QStringLiteral("no administrator password is stored"), false, false};
        }
    }
    if (m_runs == run) {
        m_runningNode.reset();
    }
    // Close, exit and the stop before a switch end the core by a signal: that is its normal end.
    if (!ended.endedByOwnStop) {
        // A core that ends by itself (a crash, an outside kill) takes the tunnel with it: the
        // client must not go on saying it is connected.
        const bool wasConnected = connectedHere();
        if (wasConnected) {
            reportTunnelGone();
        }
        if (ended.failure) {
            m_messenger.toast(QStringLiteral("开启失败+") + *ended.failure);
        }
        if (wasConnected) {
            co_await showBlockIfLeft();
            if (alive.gone()) {
                co_return;
            }
        }
    }
    Q_EMIT coreEnded();
}
