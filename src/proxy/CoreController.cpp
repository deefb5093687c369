#include "proxy/CoreController.h"

#include "desktop/Messenger.h"
#include "desktop/Notifications.h"
#include "proxy/ShellRunner.h"
#include "settings/Console.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "settings/Tasks.h"
#include "state/NodeBloc.h"
#include "storage/ServerFileConfig.h"

#include <QDebug>
#include <QPointer>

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
    OpenPrompt openPrompt, const PlatformCommands& commands, std::chrono::milliseconds pollPeriod, QObject* parent)
    : QObject(parent)
    , m_bloc(bloc)
    , m_messenger(messenger)
    , m_credentials(credentials)
    , m_openPrompt(std::move(openPrompt))
    , m_commands(commands)
    , m_pollPeriod(pollPeriod)
{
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
    if (result.standardError.isEmpty()) {
        qDebug() << "vantrel stdout" << result.outText();
        co_return result.outText().contains(QLatin1String(coreCommandLine));
    }
    qDebug() << "vantrel err" << result.errText();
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

QCoro::Task<QString> CoreController::_killPid()
{
    const Alive alive(this);
    // Without a stored password the stop still runs: sudo may not need one (root, cached
    // credentials), and otherwise it fails like a refused password.
    const std::optional<QString> password = co_await storedPassword();
    const ShellRunner runner(ShellRunner::sudoOptions(password.value_or(QString()).toLocal8Bit()));
    QString failure;
    ++s_stopsSent;
    try {
        const QList<ProcessResult> results = co_await runner.run(QString::fromLatin1(m_commands.stopCore));
        qDebug() << describeResults(results);
        co_return QStringLiteral("success");
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    Console::print(QStringLiteral("关闭异常"));
    if (!alive.gone()) {
        m_messenger.toast(QStringLiteral("关闭异常"));
    }
    qDebug() << "err" << failure;
    co_return QStringLiteral("fail");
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
    qDebug() << "准备启动";
    if (alive.gone()) {
        co_return;
    }
    Console::print(*configDir);

    ShellOptions options = ShellRunner::sudoOptions(password.toLocal8Bit());
    options.workingDirectory = *configDir;
    const ShellRunner runner(std::move(options));

    auto* monitor = new TunnelMonitor(m_bloc, m_messenger, m_commands, node, m_pollPeriod, this);
    connect(monitor, &TunnelMonitor::trayStateChanged, this, &CoreController::trayStateChanged);
    monitor->start();
    Q_EMIT monitorStarted(monitor);

    const quint64 stopsAtLaunch = s_stopsSent;
    std::optional<QString> failure;
    bool endedByOwnStop = false;
    try {
        co_await runner.run(QString::fromLatin1(m_commands.startCore));
    } catch (const ShellException& e) {
        failure = e.text();
        endedByOwnStop = e.result() && e.result()->endedBySignal && s_stopsSent != stopsAtLaunch;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (alive.gone()) {
        co_return;
    }
    // Close, exit and the stop before a switch end the core by a signal: that is its normal end.
    if (!endedByOwnStop) {
        // A core that ends by itself (a crash, an outside kill) takes the tunnel with it: the
        // client must not go on saying it is connected.
        const NodeState& now = m_bloc.state();
        if (now.connectStatus && now.connectedNode.ip == node.ip) {
            m_bloc.add(UpdateConnectStatusEvent{false});
            Q_EMIT trayStateChanged(false);
            vantrelCloseSuccessNotification();
        }
        if (failure) {
            m_messenger.toast(QStringLiteral("开启失败+") + *failure);
        }
    }
    Q_EMIT coreEnded();
}
