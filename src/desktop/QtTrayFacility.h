#pragma once

#include "desktop/TrayFacility.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

// The tray facility over QSystemTrayIcon and QMenu. One icon object serves the whole process: a
// destroy only hides it on the next turn of the event loop, and an initialisation that comes
// before then keeps it shown, so a rebuild (destroy, then initialise) never makes the icon vanish
// and reappear in the panel. One menu serves the icon's whole life too: panels that cache the
// exported menu (KDE, LXQt) re-read it only when its entries change, never when a new menu is
// attached, so a rebuild refills that menu in place.
class QtTrayFacility final : public QObject, public TrayFacility
{
    Q_OBJECT

public:
    // The macOS menu bar opens an attached menu on any click itself; a second one would stack on it.
#if defined(Q_OS_MACOS)
    static constexpr bool platformPanelOpensMenu = true;
#else
    static constexpr bool platformPanelOpensMenu = false;
#endif

    explicit QtTrayFacility(QObject* parent = nullptr, bool panelOpensMenu = platformPanelOpensMenu);
    ~QtTrayFacility() override;

    void initSystemTray(const QString& iconPath) override;
    void destroy() override;
    void setImage(const QString& iconPath) override;
    void createContextMenu(const QList<TrayMenuItem>& items) override;
    void setContextMenu() override;
    void setToolTip(const QString& text) override;
    void popUpContextMenu() override;
    void showMessage(const QString& title, const QString& body) override;
    void registerEventHandler(EventHandler handler) override;

    // The name an activation of the icon is delivered under.
    static QString eventName(QSystemTrayIcon::ActivationReason reason);

    QSystemTrayIcon& iconForTesting() { return icon(); }
    // The icon's menu once an entry list was attached, else null.
    QMenu* attachedMenuForTesting() const { return m_attached ? m_menu : nullptr; }

private:
    Q_DISABLE_COPY_MOVE(QtTrayFacility)

    QSystemTrayIcon& icon();

    const bool m_panelOpensMenu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QMenu* m_menu = nullptr;
    // Built by createContextMenu and not yet attached.
    QList<TrayMenuItem> m_built;
    bool m_hasBuilt = false;
    bool m_attached = false;
    bool m_hidePending = false;
    EventHandler m_handler;
};
