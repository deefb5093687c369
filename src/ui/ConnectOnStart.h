#pragma once

#include "state/NodeModel.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <optional>

class CredentialStore;
class Messenger;
class NodeBloc;
struct NodeState;

// Connects the node of the last tunnel once the client has started, when the user asked for it: with
// the stored administrator password only (nothing prompts at login), after the network is up.
// Remembers the node of every tunnel that comes up, for the next start.
class ConnectOnStart final : public QObject
{
    Q_OBJECT

public:
    struct Timing
    {
        // How often the route to the node is looked for, and for how long.
        std::chrono::milliseconds retry{2000};
        std::chrono::milliseconds routeWait{60000};
    };

    ConnectOnStart(NodeBloc& bloc, CredentialStore& credentials, Messenger& messenger, QObject* parent = nullptr);
    ConnectOnStart(
        NodeBloc& bloc, CredentialStore& credentials, Messenger& messenger, Timing timing, QObject* parent = nullptr);

    // Once per process, at start. Ends without a word when the preference is off; otherwise either
    // selects the node and asks for the switch, or says once why it did not.
    QCoro::Task<> run();

    // Whether the kernel has a route to the address now (a connected UDP socket; nothing is sent).
    static bool routeExists(const QString& address);

    static QString toJson(const NodeModel& node);
    static std::optional<NodeModel> fromJson(const QString& text);

Q_SIGNALS:
    // The node is selected: the owner runs the switch, as the switch button does.
    void switchWanted();
    // The connect on start did not happen; the text says why, once.
    void notConnected(const QString& why);

private:
    Q_DISABLE_COPY_MOVE(ConnectOnStart)

    void remember(const NodeState& state);
    void refuse(const QString& why);

    NodeBloc& m_bloc;
    CredentialStore& m_credentials;
    Messenger& m_messenger;
    Timing m_timing;
    NodeModel m_remembered;
};
