#pragma once

#include "desktop/Notifier.h"

// Notifications as the tray icon's own message. The icon shows one message at a time, so each one
// replaces the one shown, whatever its identifier.
class TrayMessageNotifier final : public Notifier
{
public:
    explicit TrayMessageNotifier(TrayFacility& tray);

    void post(const Notification& notification) override;

private:
    TrayFacility& m_tray;
};
