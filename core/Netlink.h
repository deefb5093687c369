#pragma once

#include "Config.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel
{
    // The routing protocol number that marks every route this core adds, so that it removes its own
    // and nothing else, also after a core that was killed outright.
    constexpr std::uint8_t routeTag = 247;

    struct RouteInfo
    {
        bool local = false; // the address is this machine's own
        std::optional<Ip4> gateway;
        int interfaceIndex = 0;
    };

    // Routes, addresses and links through rtnetlink: no `ip` command, nothing on a command line.
    class Netlink final
    {
    public:
        Netlink();
        ~Netlink();
        Netlink(const Netlink&) = delete;
        Netlink& operator=(const Netlink&) = delete;

        // Each returns an empty string or one line saying what failed.
        std::string addAddress(int interfaceIndex, Ip4 address, int prefix);
        std::string setUp(int interfaceIndex, int mtu);
        std::string addRoute(Ip4 destination, int prefix, int interfaceIndex, std::optional<Ip4> gateway);
        // An IPv6 route of type unreachable; returns nothing either when IPv6 is off.
        std::string addUnreachable6(const unsigned char (&destination)[16], int prefix);
        // Removes every route in every table that carries routeTag; returns how many.
        int removeTagged();
        // How this machine reaches an address now.
        std::optional<RouteInfo> routeTo(Ip4 address);
        // The interface of the main table's default route with the lowest metric.
        int defaultInterface();

    private:
        std::string request(void* message);

        int m_fd = -1;
        std::uint32_t m_sequence = 1;
    };
}
