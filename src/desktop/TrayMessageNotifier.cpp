#include "desktop/TrayMessageNotifier.h"

#include "desktop/FreedesktopNotifier.h"
#include "desktop/Notifications.h"
#include "desktop/TrayFacility.h"

TrayMessageNotifier::TrayMessageNotifier(TrayFacility& tray)
    : m_tray(tray)
{
}

void TrayMessageNotifier::post(const Notification& notification)
{
    m_tray.showMessage(notification.title, notification.text());
}

std::unique_ptr<Notifier> Notifier::forDesktop(TrayFacility& tray)
{
    if (FreedesktopNotifier::serverAvailable()) {
        return std::make_unique<FreedesktopNotifier>(&Notifications::appName);
    }
    return std::make_unique<TrayMessageNotifier>(tray);
}
