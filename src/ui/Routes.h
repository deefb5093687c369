#pragma once

// The names the window's screens are pushed under.
namespace Routes
{
    inline constexpr auto setting = "/main_menu_setting";
    inline constexpr auto serverList = "/main_menu_server_list";
}
