#pragma once

#include <QtGlobal>

// The command lines the client gives the operating system, as written (the runner trims them and
// splits them at runs of spaces).
struct PlatformCommands
{
    const char* listProcesses;
    const char* stopCore;
    const char* startCore;
    const char* testPassword;
    const char* routeToOne;
    const char* chmodProgram;
    const char* chmodMode;
    // Removes the block a core that did not end normally left behind: run as the start runs.
    const char* cleanupCore;
    // Lists the policy rules, one family per line, without root: a line with "proto 247" is the
    // core's block. Empty where the block cannot be seen that way.
    const char* listBlockRules;
};

inline constexpr PlatformCommands macosCommands{
    "ps -A",
    "sudo killall  vantrel",
    "sudo  ./vantrel -c latest.json",
    "sudo  ls",
    "route -n get 1",
    "chmod",
    "+x",
    "sudo  ./vantrel --cleanup",
    "",
};

inline constexpr PlatformCommands linuxCommands{
    "ps -A -o args",
    "sudo killall  vantrel",
    "sudo  ./vantrel -c latest.json",
    "sudo  ls",
    "ip route get 1",
    "chmod",
    "+x",
    "sudo  ./vantrel --cleanup",
    "ip rule show\nip -6 rule show",
};

#if defined(Q_OS_MACOS)
inline constexpr const PlatformCommands& platformCommands = macosCommands;
#else
inline constexpr const PlatformCommands& platformCommands = linuxCommands;
#endif
