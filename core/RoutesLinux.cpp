// The Linux route layer: policy routing rules through rtnetlink steer, a netfilter table guards.
// The core's own sockets carry socketMark, which alone may use the main table; every other packet
// looks in the LAN table, then the tunnel's table, and is refused when neither has a route. DNS
// goes to the tunnel's table or nowhere, even to a resolver on the LAN. The table refuses at
// output what a socket bound to an interface would send past the rules.
#include "Firewall.h"
#include "Netlink.h"
#include "Routes.h"

#include <algorithm>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vantrel
{
    namespace
    {
        // Priorities just below the ones the usual tools pick for their own rules (32765 down),
        // and well above the local table's 0.
        constexpr std::uint32_t firstPriority = 5230;

        // A network that may stay direct: private IPv4 (never a public range a rogue DHCP server
        // hands out with a wide mask), or an IPv6 prefix no wider than one link's /64.
        bool mayStayDirect(const RouteEntry& route)
        {
            if (route.family == AF_INET6) {
                const bool multicast = route.destination[0] == 0xff;
                return route.prefix >= 64 && !multicast;
            }
            if (route.prefix < 8) {
                return false;
            }
            const Ip4 first = Ip4(route.destination[0]) << 24 | Ip4(route.destination[1]) << 16
                | Ip4(route.destination[2]) << 8 | route.destination[3];
            const Ip4 last = first | (route.prefix == 32 ? 0 : ~Ip4(0) >> route.prefix);
            const bool multicast = (first >> 28) == 0xe;
            return isPrivate(first) && isPrivate(last) && !multicast;
        }
    }

    class LinuxRoutes final : public Routes
    {
    public:
        bool blocked() override { return m_netlink.hasTaggedRules() || m_firewall.present(); }
        std::error_code block() override;
        std::optional<std::string> attachedOverlap(Ip4 address, int prefix) override;
        std::error_code addressTunnel(int interfaceIndex, Ip4 address, int prefix) override
        {
            return m_netlink.addAddress(interfaceIndex, address, prefix);
        }
        std::error_code raiseTunnel(int interfaceIndex, int mtu) override { return m_netlink.setUp(interfaceIndex, mtu); }
        std::error_code routeIntoTunnel(int interfaceIndex) override
        {
            char name[IF_NAMESIZE] = {};
            if (!if_indextoname(unsigned(interfaceIndex), name)) {
                return {errno, std::system_category()};
            }
            if (const std::error_code error = m_firewall.allowTunnel(name)) {
                return error;
            }
            RouteEntry all;
            all.family = AF_INET;
            all.interfaceIndex = interfaceIndex;
            return m_netlink.addRoute(tunnelTable, all);
        }
        std::error_code redirectTcp(std::uint16_t port) override { return m_firewall.redirectTcp(port); }
        bool syncLan(int tunnelIndex) override;
        std::optional<RouteInfo> nodePath(Ip4 node) override { return m_netlink.routeTo(node, socketMark); }
        void removeRoutes() override { m_netlink.removeTagged(true, false); }
        int removeAll() override { return m_netlink.removeTagged(true, true) + (m_firewall.remove() ? 1 : 0); }
        int eventDescriptor() const override { return m_events.fd(); }
        bool drainEvents() override { return m_events.drain(); }

    private:
        Netlink m_netlink;
        NetlinkEvents m_events;
        Firewall m_firewall;
        std::vector<RouteEntry> m_guardedLan;
    };

    std::unique_ptr<Routes> Routes::create()
    {
        return std::make_unique<LinuxRoutes>();
    }

    std::error_code LinuxRoutes::block()
    {
        for (const unsigned char family : {AF_INET, AF_INET6}) {
            std::uint32_t priority = firstPriority;
            auto add = [&](PolicyRule rule) -> std::error_code {
                rule.family = family;
                rule.priority = priority++;
                const std::error_code error = m_netlink.addRule(rule);
                return error == std::errc::file_exists ? std::error_code() : error;
            };
            // The core's own sockets take the machine's routes or none; DNS goes through the tunnel or
            // nowhere, even to a resolver on the LAN; the LAN stays direct; the rest takes the
            // tunnel, or is refused when there is none.
            const auto rule = [](std::optional<std::uint32_t> mark, std::uint8_t protocol, std::uint16_t port,
                                  std::uint32_t table) {
                PolicyRule made;
                made.mark = mark;
                made.ipProtocol = protocol;
                made.port = port;
                made.table = table;
                return made;
            };
            const PolicyRule rules[] = {
                rule(socketMark, 0, 0, RT_TABLE_MAIN),
                // With no route of the machine's own (a link down, a move half done), the core's
                // own sockets are refused, never sent into the tunnel they feed.
                rule(socketMark, 0, 0, 0),
                rule(std::nullopt, IPPROTO_UDP, 53, tunnelTable),
                rule(std::nullopt, IPPROTO_TCP, 53, tunnelTable),
                rule(std::nullopt, IPPROTO_UDP, 53, 0),
                rule(std::nullopt, IPPROTO_TCP, 53, 0),
                rule(std::nullopt, 0, 0, lanTable),
                rule(std::nullopt, 0, 0, tunnelTable),
                rule(std::nullopt, 0, 0, 0),
            };
            for (const PolicyRule& each : rules) {
                if (const std::error_code error = add(each)) {
                    // A kernel without IPv6 has nothing to block there.
                    if (family == AF_INET6 && error == std::errc::address_family_not_supported) {
                        break;
                    }
                    return error;
                }
            }
        }
        // The table as this core knows the LANs so far; syncLan brings them in.
        m_guardedLan.clear();
        return m_firewall.install();
    }

    std::optional<std::string> LinuxRoutes::attachedOverlap(Ip4 address, int prefix)
    {
        for (const RouteEntry& route : m_netlink.tableRoutes(AF_INET, RT_TABLE_MAIN, true)) {
            // A tunnel of a core that is still stopping for a switch is not a network the machine is on.
            char name[IF_NAMESIZE] = {};
            if (if_indextoname(unsigned(route.interfaceIndex), name) && std::string_view(name).starts_with("utun")) {
                continue;
            }
            const Ip4 network = Ip4(route.destination[0]) << 24 | Ip4(route.destination[1]) << 16
                | Ip4(route.destination[2]) << 8 | route.destination[3];
            const Cidr shorter{prefix < route.prefix ? address : network, std::min(prefix, route.prefix)};
            if (shorter.contains(prefix < route.prefix ? network : address)) {
                return formatIp4(network) + "/" + std::to_string(route.prefix);
            }
        }
        return std::nullopt;
    }

    bool LinuxRoutes::syncLan(int tunnelIndex)
    {
        bool changed = false;
        std::vector<RouteEntry> guarded;
        for (const unsigned char family : {AF_INET, AF_INET6}) {
            std::vector<RouteEntry> wanted = m_netlink.tableRoutes(family, RT_TABLE_MAIN, true);
            std::erase_if(wanted, [&](const RouteEntry& route) {
                return route.interfaceIndex == tunnelIndex || !mayStayDirect(route);
            });
            guarded.insert(guarded.end(), wanted.begin(), wanted.end());
            const std::vector<RouteEntry> present = m_netlink.tableRoutes(family, lanTable, false);
            for (const RouteEntry& route : present) {
                if (std::find(wanted.begin(), wanted.end(), route) == wanted.end()) {
                    m_netlink.deleteRoute(lanTable, route);
                    changed = true;
                }
            }
            for (const RouteEntry& route : wanted) {
                if (std::find(present.begin(), present.end(), route) == present.end()) {
                    m_netlink.addRoute(lanTable, route);
                    changed = true;
                }
            }
        }
        // The table lets through what the LAN table keeps direct, and nothing more.
        if (guarded != m_guardedLan && !m_firewall.setLan(guarded)) {
            m_guardedLan = guarded;
        }
        return changed;
    }
}
