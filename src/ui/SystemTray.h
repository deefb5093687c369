#pragma once

#include "desktop/TrayFacility.h"
#include "state/NodeModel.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>

class NodeBloc;
class WindowController;

// The tray of one node list page: its icon shows whether the proxy is connected, its menu launches
// or closes the proxy, brings the window back and quits. Every page's tray drives the one
// process-wide facility; the tray rebuilt last receives the icon's events and the menu's choices.
class SystemTray final : public QObject
{
    Q_OBJECT

public:
    // Stops every running core: "success" or "fail". A callable, not a signal: close and exit wait
    // for its answer.
    using Stop = std::function<QCoro::Task<QString>()>;

    SystemTray(TrayFacility& facility, NodeBloc& bloc, Stop stop, QObject* parent = nullptr);

    // Shows the icon for the store's connection state.
    void _initSystemTray();
    // Rebuilds icon and menu from scratch for the given connection state. A failing tray request
    // ends the rebuild there.
    void _buildTray(bool connected);

    // A dead core's block keeps the machine offline: the tooltip says so, and the menu offers close,
    // whose stop opens the machine, whatever the connection state.
    void setBlocked(bool blocked);
    // The core has lost its node for a while: the tooltip says it is reconnecting while connected.
    void setReconnecting(bool reconnecting);

    // What the menu's close runs: the stop, and while blocked the cleanup that opens the machine.
    // The window's block strip runs it too, so both ways out end alike.
    QCoro::Task<> closeAction() { return launchOrClose(true); }

    // Stops the core, then asks for the process to end with code 0 whatever the stop gave. A stop
    // that has not finished within the limit ends it anyway, with stopUnfinishedExitCode and a line
    // on standard output: the core may still be running then.
    QCoro::Task<> exitAction();

    static constexpr std::chrono::milliseconds stopLimit{5000};
    static constexpr int stopUnfinishedExitCode = 3;

    // The icon file for a connection state.
    static QString iconPath(bool connected);
    // What the icon says on hover, in the interface's language: "Vantrel" and the state, with the
    // node while connected.
    static QString toolTip(bool connected, const NodeModel& node);
    // The tooltip while the core looks for its node again, and while the machine is blocked.
    static QString reconnectingToolTip(const NodeModel& node);
    static QString blockedToolTip();
    // The setting action over the window: restore, show, raise and focus it, then push the route.
    static std::function<void()> settingsOpener(
        WindowController& window, std::function<void(const QString& route)> pushNamed);

Q_SIGNALS:
    // Launch was chosen: the core is to start for the selected node.
    void launchRequested();
    // Setting was chosen.
    void settingsRequested();
    // Close has stopped the core, or failed to.
    void closeFinished(bool stopped);
    // The exit has stopped the core, or given up waiting: the process is to end with this code.
    // Should the tray be gone by then, the process ends all the same.
    void exitRequested(int code);

private:
    Q_DISABLE_COPY_MOVE(SystemTray)

    QList<TrayMenuItem> menuItems(bool connected);
    QString currentToolTip() const;
    // Shows the tooltip the state calls for now, once the icon is built.
    void refreshToolTip();
    QCoro::Task<> launchOrClose(bool connected);

    TrayFacility& m_facility;
    NodeBloc& m_bloc;
    Stop m_stop;
    // The entries of the menu this tray attached last.
    QList<TrayMenuItem> _trayMenu;
    // The state the last rebuild showed, and the tooltip it gave, for a language change.
    bool m_shownConnected = false;
    QString m_toolTip;
    bool m_blocked = false;
    bool m_reconnecting = false;
};
