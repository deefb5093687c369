#include "ui/SystemTray.h"

#include "desktop/WindowController.h"
#include "i18n/S.h"
#include "settings/Resources.h"
#include "state/NodeBloc.h"

#include <QCoreApplication>
#include <QPointer>

namespace
{
    const QString settingRoute = QStringLiteral("/main_menu_setting");
}

SystemTray::SystemTray(TrayFacility& facility, NodeBloc& bloc, Actions actions, QObject* parent)
    : QObject(parent)
    , m_facility(facility)
    , m_bloc(bloc)
    , m_actions(std::move(actions))
{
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
    // The action keeps the flag this menu was built for; it does not read the store again.
    items.append(m_bloc.state().nodeModel.isEmpty()
            ? TrayMenuItem::separator()
            : TrayMenuItem::item(connected ? texts.close() : texts.launch(), [self, connected] {
                  if (self) {
                      self->launchOrClose(connected);
                  }
              }));
    items.append(TrayMenuItem::separator());
    items.append(TrayMenuItem::item(texts.setting(), [self] {
        if (self && self->m_actions.openSettings) {
            self->m_actions.openSettings();
        }
    }));
    items.append(TrayMenuItem::separator());
    items.append(TrayMenuItem::item(texts.exit(), [self] {
        if (self) {
            self->exitAction();
        }
    }));
    return items;
}

QCoro::Task<> SystemTray::launchOrClose(bool connected)
{
    if (!connected) {
        // The tunnel monitor rebuilds the tray and notifies once the start shows an outcome.
        m_actions.startBefore();
        co_return;
    }
    QPointer<SystemTray> self(this);
    // Held by this frame: the callable may own what its task uses.
    const auto killPid = m_actions.killPid;
    QString result;
    try {
        result = co_await killPid();
    } catch (const std::exception& e) {
        result = QStringLiteral("fail");
    }
    if (!self) {
        co_return;
    }
    if (result == QLatin1String("success")) {
        m_bloc.add(UpdateConnectStatusEvent{false});
        _buildTray(false);
        m_actions.closeSucceeded();
    } else {
        m_actions.closeFailed();
    }
}

QCoro::Task<> SystemTray::exitAction()
{
    // The process ends whatever the stop gave, even when it failed outright.
    const auto exit = m_actions.exit;
    const auto killPid = m_actions.killPid;
    try {
        co_await killPid();
    } catch (const std::exception& e) {
        qDebug() << "stop before exit failed:" << e.what();
    }
    exit(0);
}

void SystemTray::defaultExit(int code)
{
    // exit(), not quit(): quit() asks the windows to close, which prevent-close refuses.
    QCoreApplication::exit(code);
}

std::function<void()> SystemTray::settingsOpener(
    WindowController& window, std::function<void(const QString& route)> pushNamed)
{
    return [controller = QPointer(&window), pushNamed = std::move(pushNamed)] {
        if (controller) {
            controller->focus();
        }
        pushNamed(settingRoute);
    };
}
