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
    struct Actions
    {
        // Stops every running core: "success" or "fail".
        std::function<QCoro::Task<QString>()> killPid;
        // Starts the core for the selected node, asking for the administrator password first if
        // none is stored.
        std::function<QCoro::Task<>()> startBefore;
        // Shows, raises and focuses the window, then opens a further main page with the settings.
        std::function<void()> openSettings;
        std::function<void()> closeSucceeded;
        std::function<void()> closeFailed;
        // Ends the process with the given code.
        std::function<void(int)> exit = [](int code) { defaultExit(code); };
    };

    SystemTray(TrayFacility& facility, NodeBloc& bloc, Actions actions, QObject* parent = nullptr);

    // Shows the icon for the store's connection state.
    void _initSystemTray();
    // Rebuilds icon and menu from scratch for the given connection state. A failing tray request
    // ends the rebuild there.
    void _buildTray(bool connected);

    // Stops the core, then ends the process with code 0 whatever the stop gave. A stop that has not
    // finished within the limit ends the process anyway, with stopUnfinishedExitCode and a line
    // on standard output: the core may still be running then.
    QCoro::Task<> exitAction();

    static constexpr std::chrono::milliseconds stopLimit{5000};
    static constexpr int stopUnfinishedExitCode = 3;

    // The icon file for a connection state.
    static QString iconPath(bool connected);
    // What the icon says on hover, in the interface's language: "Vantrel" and the state, with the
    // node while connected.
    static QString toolTip(bool connected, const NodeModel& node);
    // The setting action over the window: restore, show, raise and focus it, then push the route.
    static std::function<void()> settingsOpener(
        WindowController& window, std::function<void(const QString& route)> pushNamed);

private:
    Q_DISABLE_COPY_MOVE(SystemTray)

    static void defaultExit(int code);

    QList<TrayMenuItem> menuItems(bool connected);
    QCoro::Task<> launchOrClose(bool connected);

    TrayFacility& m_facility;
    NodeBloc& m_bloc;
    Actions m_actions;
    // The entries of the menu this tray attached last.
    QList<TrayMenuItem> _trayMenu;
    // The state the last rebuild showed, and the tooltip it gave, for a language change.
    bool m_shownConnected = false;
    QString m_toolTip;
};
