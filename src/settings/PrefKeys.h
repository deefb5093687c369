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
}
