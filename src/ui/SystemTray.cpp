#include "ui/SystemTray.h"

#include "base/Console.h"
#include "base/Tasks.h"
#include "desktop/WindowController.h"
#include "i18n/S.h"
#include "settings/Resources.h"
#include "state/NodeBloc.h"
#include "ui/Routes.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QPointer>

namespace
{
    // Says when a stop that the exit waits for, within a limit, has ended.
    class StopWatch final : public QObject
    {
        Q_OBJECT

    public:
        using QObject::QObject;
        bool ended = false;

    Q_SIGNALS:
        void stopEnded();
    };
}

SystemTray::SystemTray(TrayFacility& facility, NodeBloc& bloc, Stop stop, QObject* parent)
    : QObject(parent)
    , m_facility(facility)
    , m_bloc(bloc)
    , m_stop(std::move(stop))
{
    // The tooltip is no menu entry: it follows the language at once, not at the next rebuild.
    connect(&m_bloc, &NodeBloc::stateEmitted, this, &SystemTray::refreshToolTip);
}

void SystemTray::refreshToolTip()
{
    // Before the first build there is no icon to tell.
    if (m_toolTip.isEmpty()) {
        return;
    }
    const QString text = currentToolTip();
    if (text != m_toolTip) {
        m_toolTip = text;
        m_facility.setToolTip(text);
    }
}

QString SystemTray::toolTip(bool connected, const NodeModel& node)
{
    const S texts = S::current();
    return QStringLiteral("Vantrel\n")
        + (connected ? texts.connected() + QStringLiteral(": ") + node.place() : texts.notConnected());
}

QString SystemTray::reconnectingToolTip(const NodeModel& node)
{
    return QStringLiteral("Vantrel\n") + S::current().reconnecting() + QStringLiteral(": ") + node.place();
}

QString SystemTray::blockedToolTip()
{
    return QStringLiteral("Vantrel\n") + S::current().networkBlocked();
}

QString SystemTray::currentToolTip() const
{
    if (m_blocked) {
        return blockedToolTip();
    }
    if (m_shownConnected && m_reconnecting) {
        return reconnectingToolTip(m_bloc.state().connectedNode);
    }
    return toolTip(m_shownConnected, m_bloc.state().connectedNode);
}

void SystemTray::setBlocked(bool blocked)
{
    if (blocked == m_blocked) {
        return;
    }
    m_blocked = blocked;
    // The menu changes with it, so the tray is rebuilt, but only once it has been shown.
    if (!m_toolTip.isEmpty()) {
        _buildTray(m_shownConnected);
    }
}

void SystemTray::setReconnecting(bool reconnecting)
{
    m_reconnecting = reconnecting;
    refreshToolTip();
}

QString SystemTray::iconPath(bool connected)
{
    return Resources::path(connected ? QStringLiteral("assets/images/tray_icon_original.png")
                                     : QStringLiteral("assets/images/tray_icon.png"));
}

void SystemTray::_initSystemTray()
{
    m_facility.initSystemTray(iconPath(m_bloc.state().connectStatus));
}

void SystemTray::_buildTray(bool connected)
{
    try {
        m_facility.destroy();
        _initSystemTray();
        m_facility.setImage(iconPath(connected));
        m_shownConnected = connected;
        m_toolTip = currentToolTip();
        m_facility.setToolTip(m_toolTip);
        _trayMenu = menuItems(connected);
        m_facility.createContextMenu(_trayMenu);
        m_facility.setContextMenu();
        m_facility.registerEventHandler([self = QPointer(this)](const QString& event) {
            if (self && event == QLatin1String("click")) {
                self->m_facility.popUpContextMenu();
            }
        });
    } catch (const std::exception& e) {
        // The tray keeps whatever the requests before this one made of it.
        qDebug() << "tray rebuild stopped:" << e.what();
    }
}

QList<TrayMenuItem> SystemTray::menuItems(bool connected)
{
    const QPointer<SystemTray> self(this);
    const S texts = S::current();
    QList<TrayMenuItem> items;
    // The action keeps the flag this menu was built for; it does not read the store again. While
    // blocked, close is the way out, with or without nodes.
    const bool offersClose = connected || m_blocked;
    items.append(m_bloc.state().nodeModel.isEmpty() && !m_blocked
            ? TrayMenuItem::separator()
            : TrayMenuItem::item(offersClose ? texts.close() : texts.launch(), [self, offersClose] {
                  if (self) {
                      fireAndForget(self->launchOrClose(offersClose));
                  }
              }));
    items.append(TrayMenuItem::separator());
    items.append(TrayMenuItem::item(texts.setting(), [self] {
        if (self) {
            Q_EMIT self->settingsRequested();
        }
    }));
    items.append(TrayMenuItem::separator());
    items.append(TrayMenuItem::item(texts.exit(), [self] {
        if (self) {
            fireAndForget(self->exitAction());
        }
    }));
    return items;
}

QCoro::Task<> SystemTray::launchOrClose(bool connected)
{
    if (!connected) {
        // The tunnel monitor rebuilds the tray and notifies once the start shows an outcome.
        Q_EMIT launchRequested();
        co_return;
    }
    const Alive alive(this);
    // Held by this frame: the callable may own what its task uses.
    const auto killPid = m_stop;
    QString result;
    try {
        result = co_await killPid();
    } catch (...) {
        result = QStringLiteral("fail");
    }
    if (alive.gone()) {
        co_return;
    }
    if (result == QLatin1String("success")) {
        m_bloc.add(UpdateConnectStatusEvent{false});
        _buildTray(false);
        Q_EMIT closeFinished(true);
    } else {
        Q_EMIT closeFinished(false);
    }
}

QCoro::Task<> SystemTray::exitAction()
{
    // The process ends whatever the stop gave, even when it failed outright or hangs.
    const Alive alive(this);
    const auto killPid = m_stop;
    // Kept by the application, so that a stop still running at exit leaks nothing.
    const QPointer<StopWatch> watch = new StopWatch(QCoreApplication::instance());
    fireAndForget([](auto killPid, QPointer<StopWatch> watch) -> QCoro::Task<> {
        try {
            co_await killPid();
        } catch (...) {
            qDebug() << "stop before exit failed";
        }
        if (watch) {
            watch->ended = true;
            Q_EMIT watch->stopEnded();
        }
    }(killPid, watch));
    if (watch && !watch->ended) {
        co_await qCoro(watch.data(), &StopWatch::stopEnded, stopLimit);
    }
    const bool ended = !watch || watch->ended;
    delete watch.data();
    if (!ended) {
        Console::print(QStringLiteral("关闭异常: the stop did not finish in time, the core may still be running"));
    }
    const int code = ended ? 0 : stopUnfinishedExitCode;
    if (alive.gone()) {
        // Nobody is left to hear the request: the process ends here.
        QCoreApplication::exit(code);
    } else {
        Q_EMIT exitRequested(code);
    }
}

std::function<void()> SystemTray::settingsOpener(
    WindowController& window, std::function<void(const QString& route)> pushNamed)
{
    return [controller = QPointer(&window), pushNamed = std::move(pushNamed)] {
        if (controller) {
            controller->focus();
        }
        pushNamed(QString::fromLatin1(Routes::setting));
    };
}

#include "SystemTray.moc"
