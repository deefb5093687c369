#pragma once

#include "Config.h"
#include "Routes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace vantrel
{
    // The routing protocol number that marks every route and rule this core adds, so that it
    // removes its own and nothing else, also after a core that was killed outright.
    constexpr std::uint8_t routeTag = 247;
    // The firewall mark on the core's own sockets: they alone may use the machine's own routes.
    constexpr std::uint32_t socketMark = 0x564e;
    // The tunnel's table (its default route) and the table of the directly attached private LANs.
    constexpr std::uint32_t tunnelTable = 247;
    constexpr std::uint32_t lanTable = 248;

    // A route as the kernel keeps it, for either family.
    struct RouteEntry
    {
        unsigned char family = 0;
        std::array<unsigned char, 16> destination{};
        int prefix = 0;
        int interfaceIndex = 0;
        bool operator==(const RouteEntry&) const = default;
    };

    // One policy rule: the mark, the protocol and port to match, and what to do.
    struct PolicyRule
    {
        unsigned char family = 0;
        std::uint32_t priority = 0;
        std::optional<std::uint32_t> mark;
        std::uint8_t ipProtocol = 0; // 0: any
        std::uint16_t port = 0; // destination port; 0: any
        std::uint32_t table = 0; // 0: refuse (unreachable)
    };

    // Routes, rules, addresses and links through rtnetlink: no `ip` command, nothing on a command
    // line. Every failure is the kernel's errno.
    class Netlink final
    {
    public:
        Netlink();
        ~Netlink();
        Netlink(const Netlink&) = delete;
        Netlink& operator=(const Netlink&) = delete;

        std::error_code addAddress(int interfaceIndex, Ip4 address, int prefix);
        std::error_code setUp(int interfaceIndex, int mtu);
        // A route of ours (tagged) into a table; no gateway: the destination is on the link.
        std::error_code addRoute(std::uint32_t table, const RouteEntry& route);
        std::error_code deleteRoute(std::uint32_t table, const RouteEntry& route);
        std::error_code addRule(const PolicyRule& rule);
        // Removes every route and rule in every table that carries routeTag; returns how many.
        int removeTagged(bool routes, bool rules);
        // Whether any rule carries routeTag.
        bool hasTaggedRules();
        // The routes of a table in one family.
        std::vector<RouteEntry> tableRoutes(unsigned char family, std::uint32_t table, bool connectedOnly);
        // How this machine reaches an address now, for a socket with this mark.
        std::optional<RouteInfo> routeTo(Ip4 address, std::uint32_t mark);

    private:
        std::error_code request(void* message);

        int m_fd = -1;
        std::uint32_t m_sequence = 1;
    };

    // The kernel's link, address and route events, as a descriptor to wait on; each readable turn
    // is drained with drain(), which says whether anything but the core's own changes came.
    class NetlinkEvents final
    {
    public:
        NetlinkEvents();
        ~NetlinkEvents();
        NetlinkEvents(const NetlinkEvents&) = delete;
        NetlinkEvents& operator=(const NetlinkEvents&) = delete;

        int fd() const { return m_fd; }
        bool drain();

    private:
        int m_fd = -1;
    };
}
