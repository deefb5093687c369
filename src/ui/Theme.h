#pragma once

#include <QColor>
#include <QStringList>

// The client's look, shared by the root and the pages.
namespace Theme
{
    // Blue-grey: the primary colour of the title bar and the main buttons.
    inline const QColor primary{0x60, 0x7D, 0x8B};
    inline const QColor primaryDark{0x45, 0x5A, 0x64};
    // The highlighted side-menu entry, and the switch button while not connected.
    inline const QColor selected{0x21, 0x96, 0xF3};
    inline const QColor selectedPressed{0x19, 0x76, 0xD2};
    // The switch button while connected.
    inline const QColor connected{0x4C, 0xAF, 0x50};
    inline const QColor connectedPressed{0x38, 0x8E, 0x3C};
    // The window's background.
    inline const QColor background{0xFA, 0xFA, 0xFA};
    inline const QColor divider{0xE0, 0xE0, 0xE0};
    inline const QColor hint{0x75, 0x75, 0x75};
    // Latency figures: under 250 ms, under 400 ms, slower or none; and a figure no longer fresh.
    inline const QColor latencyGood{0x2E, 0x7D, 0x32};
    inline const QColor latencyFair{0xE6, 0x8A, 0x00};
    inline const QColor latencyPoor{0xC6, 0x28, 0x28};
    inline const QColor latencyStale{0x9E, 0x9E, 0x9E};

    inline constexpr int titleBarHeight = 45;
    inline constexpr int menuEntryHeight = 40;

    // "Microsoft YaHei" where it exists, then CJK families found on Linux and macOS, so Chinese
    // text never falls back to boxes.
    inline QStringList fontFamilies()
    {
        return {QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei"),
            QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"), QStringLiteral("PingFang SC"),
            QStringLiteral("Hiragino Sans GB"), QStringLiteral("Droid Sans Fallback")};
    }
}
