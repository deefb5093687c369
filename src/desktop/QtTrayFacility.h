#pragma once

#include "desktop/TrayFacility.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

// The tray facility over QSystemTrayIcon and QMenu. One icon object serves the whole process: a
// destroy only hides it on the next turn of the event loop, and an initialisation that comes
// before then keeps it shown, so a rebuild (destroy, then initialise) never makes the icon vanish
// and reappear in the panel.
class QtTrayFacility final : public QObject, public TrayFacility
{
    Q_OBJECT

public:
    explicit QtTrayFacility(QObject* parent = nullptr);
    ~QtTrayFacility() override;

    void initSystemTray(const QString& iconPath) override;
    void destroy() override;
    void setImage(const QString& iconPath) override;
    void createContextMenu(const QList<TrayMenuItem>& items) override;
    void setContextMenu() override;
    void popUpContextMenu() override;
    void registerEventHandler(EventHandler handler) override;

    // The name an activation of the icon is delivered under.
    static QString eventName(QSystemTrayIcon::ActivationReason reason);

    QSystemTrayIcon& iconForTesting() { return m_icon; }
    QMenu* attachedMenuForTesting() const { return m_attached; }

private:
    Q_DISABLE_COPY_MOVE(QtTrayFacility)

    QSystemTrayIcon m_icon;
    // Built by createContextMenu and not yet attached; then the one attached to the icon.
    QPointer<QMenu> m_built;
    QPointer<QMenu> m_attached;
    bool m_hidePending = false;
    EventHandler m_handler;
};
