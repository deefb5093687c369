#pragma once

#include <QList>
#include <QString>

#include <functional>

// One entry of the tray's context menu: a label with its action, or a separator.
struct TrayMenuItem
{
    enum class Kind
    {
        Label,
        Separator,
    };

    Kind kind = Kind::Separator;
    QString label;
    bool enabled = true;
    std::function<void()> action;

    static TrayMenuItem separator();
    static TrayMenuItem item(QString label, std::function<void()> action);
};

// The menu-bar (tray) icon as the platform offers it: an image, a tooltip that panels show on hover,
// and a context menu. Every call completes before it returns.
class TrayFacility
{
public:
    using EventHandler = std::function<void(const QString& eventName)>;

    virtual ~TrayFacility() = default;

    virtual void initSystemTray(const QString& iconPath) = 0;
    // Completes without effect when there is no icon.
    virtual void destroy() = 0;
    virtual void setImage(const QString& iconPath) = 0;
    // Builds a context menu from the items; setContextMenu() attaches the one built last.
    virtual void createContextMenu(const QList<TrayMenuItem>& items) = 0;
    virtual void setContextMenu() = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void popUpContextMenu() = 0;
    // A message from the icon (on macOS, in the notification centre); it replaces the one shown.
    virtual void showMessage(const QString& title, const QString& body) = 0;
    // Events arrive by name ("click" for the primary action on the icon); a new handler replaces
    // the one registered before.
    virtual void registerEventHandler(EventHandler handler) = 0;
};
