#pragma once

#include "desktop/Notifications.h"
#include "state/NodeState.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>

class LatencyProbe;
class Messenger;
class NodeBloc;
class NodeListModel;
class QLabel;
class QTimer;
class QListView;
class QPushButton;

// The page on which the user picks a node and switches the proxy to it: the node list with one
// check box per row, and the switch button whose colour and label show the connection.
class NodelistPage final : public QWidget
{
    Q_OBJECT

public:
    using SwitchNotification = Notification;

    // Stops any running core and sets the start for the selected node going; throws when the switch
    // fails. A callable, not a signal: the page waits for the outcome to say which notification.
    using SwitchNode = std::function<QCoro::Task<>()>;

    NodelistPage(NodeBloc& bloc, Messenger& messages, SwitchNode switchNode, QWidget* parent = nullptr);

    // Redraws the rows and the button for a state.
    void getList(const NodeState& state);

    // While connected, the button says the core is reconnecting instead of connected.
    void setReconnecting(bool reconnecting);

    // The switch button's action.
    QCoro::Task<> switchAction();

    // Measures the list's latency again; nothing while a tunnel is up, which would carry the test.
    void testLatency();

    QListView* listView() const { return m_listView; }
    QPushButton* testButton() const { return m_testButton; }
    QLabel* latencyCaption() const { return m_latencyCaption; }
    LatencyProbe& latencyProbe() const { return *m_probe; }
    QPushButton* switchButton() const { return m_switchButton; }
    QLabel* switchLabel() const { return m_switchLabel; }

    const SwitchNotification _switchSuccessNotification;
    const SwitchNotification _switchFailedNotification;

Q_SIGNALS:
    // The page sits in the window: the tray is to be set up for this connection state.
    void trayWanted(bool connected);
    // A switch has ended; the notification says how.
    void switchFinished(const NodelistPage::SwitchNotification& notification);
    // A row was tapped and its position sent to the store.
    void nodeTapped(int row);

protected:
    void showEvent(QShowEvent* event) override;

private:
    Q_DISABLE_COPY_MOVE(NodelistPage)

    void tap(int row);
    void showButton(const NodeState& state);
    void showLatencyControls();
    // Tells screen readers that these rows' accessible names (their figures) changed.
    void announceRows(int first, int last);

    NodeBloc& m_bloc;
    Messenger& m_messages;
    SwitchNode m_switchNode;
    // The row whose check box was toggled in this turn of the event loop.
    int m_toggledRow = -1;
    bool m_reconnecting = false;
    NodeListModel* m_model;
    QListView* m_listView;
    QPushButton* m_switchButton;
    QLabel* m_switchLabel;
    LatencyProbe* m_probe;
    QLabel* m_latencyCaption;
    QPushButton* m_testButton;
    // Ages move on while the page shows them.
    QTimer* m_ageTimer;
    bool m_connected = false;
    QString m_language;
    // A list arrived that has not been measured: it is, once the page shows and no tunnel is up.
    bool m_latencyWanted = false;
    QList<NodeModel> m_latencyList;
};
