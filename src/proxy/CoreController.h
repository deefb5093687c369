#pragma once

#include "proxy/PlatformCommands.h"
#include "proxy/TunnelMonitor.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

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
    static constexpr auto coreCommandLine = "./vantrel -c latest.json";

    CoreController(NodeBloc& bloc, Messenger& messenger, CredentialStore& credentials, OpenPrompt openPrompt,
        const PlatformCommands& commands = platformCommands,
        std::chrono::milliseconds pollPeriod = TunnelMonitor::defaultPeriod, QObject* parent = nullptr);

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

Q_SIGNALS:
    // The tray is to show this connection state: a monitor's poll, or a core that ended by itself.
    void trayStateChanged(bool connected);
    // A start has set up its monitor (tests follow the polls through it).
    void monitorStarted(TunnelMonitor* monitor);
    // A start's core run has ended and the start has reported it.
    void coreEnded();

private:
    Q_DISABLE_COPY_MOVE(CoreController)

    QCoro::Task<> testAndStart(QString password);
    QCoro::Task<std::optional<QString>> storedPassword();

    NodeBloc& m_bloc;
    Messenger& m_messenger;
    CredentialStore& m_credentials;
    OpenPrompt m_openPrompt;
    const PlatformCommands& m_commands;
    std::chrono::milliseconds m_pollPeriod;

    // Stops this client has sent, by every controller: a core that ends by a signal while one was
    // sent was ended on purpose.
    static inline quint64 s_stopsSent = 0;
};
