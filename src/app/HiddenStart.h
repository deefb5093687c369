#pragma once

#include <QCoroTask>

#include <chrono>

// A start with --hidden (the autostart entry's) leaves the window hidden only when a tray is there
// to bring it back: at login the panel may come up after the client, or never.
namespace HiddenStart
{
    inline constexpr std::chrono::milliseconds trayWait{5000};

    // Whether a tray host is there now: a StatusNotifierWatcher on the session bus with a host
    // registered, or an XEmbed tray on the display.
    QCoro::Task<bool> trayHostPresent();

    // Asks every step until one answers yes or within has passed.
    QCoro::Task<bool> trayHostAppears(
        std::chrono::milliseconds within = trayWait, std::chrono::milliseconds step = std::chrono::milliseconds(250));
}
