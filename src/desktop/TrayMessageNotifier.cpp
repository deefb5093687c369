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

namespace
{
    // Chooses at the first notification, not at start-up: asking the session bus for a server
    // costs round trips that the window's first frame need not wait for.
    class DesktopNotifier final : public Notifier
    {
    public:
        explicit DesktopNotifier(TrayFacility& tray)
            : m_tray(tray)
        {
        }

        void post(const Notification& notification) override
        {
            if (!m_chosen) {
                if (FreedesktopNotifier::serverAvailable()) {
                    m_chosen = std::make_unique<FreedesktopNotifier>(&Notifications::appName);
                } else {
                    m_chosen = std::make_unique<TrayMessageNotifier>(m_tray);
                }
            }
            m_chosen->post(notification);
        }

    private:
        TrayFacility& m_tray;
        std::unique_ptr<Notifier> m_chosen;
    };
}

std::unique_ptr<Notifier> Notifier::forDesktop(TrayFacility& tray)
{
    return std::make_unique<DesktopNotifier>(tray);
}
