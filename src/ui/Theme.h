#pragma once

#include <QColor>
#include <QStringList>

// The client's look, shared by the root and the pages.
namespace Theme
{
    // Blue-grey: the primary colour of the title bar and the main buttons.
    inline const QColor primary{0x60, 0x7D, 0x8B};
    inline const QColor primaryDark{0x45, 0x5A, 0x64};
    // The highlighted side-menu entry.
    inline const QColor selected{0x21, 0x96, 0xF3};
    inline const QColor divider{0xE0, 0xE0, 0xE0};
    inline const QColor hint{0x75, 0x75, 0x75};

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
