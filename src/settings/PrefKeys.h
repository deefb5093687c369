#pragma once

// The names under which the client keeps its preferences between runs.
namespace PrefKeys
{
    inline constexpr auto configDir = "configDir";
    // Kept in the secure credential store, never among the plain preferences.
    inline constexpr auto passwd = "passwd";
    inline constexpr auto ip = "ip";
    inline constexpr auto id = "id";
    inline constexpr auto serverList = "server_list";
    inline constexpr auto keyLocale = "key_locale";
    // "true" or "false"; absent is off. The autostart entry follows the first.
    inline constexpr auto startAtLogin = "start_at_login";
    inline constexpr auto connectOnStart = "connect_on_start";
    // The node of the last tunnel that came up, as JSON, for the connect on start.
    inline constexpr auto lastNode = "last_node";
}
