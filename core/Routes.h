#pragma once

#include "Config.h"
#include "Netlink.h"

#include <string>
#include <system_error>

namespace vantrel
{
    // What the tunnel needs from the machine's routing: policy rules, tagged with routeTag, that
    // send everything but the core's own marked sockets into the tunnel's table and refuse what
    // the tunnel cannot take; the main table stays as the machine has it, so the core's own
    // sockets follow the network wherever it goes.
    //
    // The rules are the block: while they stand, nothing leaves but through the tunnel, the core's
    // own sockets, loopback and the directly attached private LANs (never their port 53). They
    // outlive a core killed outright, so a crash leaks nothing.
    class Routes final
    {
    public:
        // Whether a block stands: one of an earlier core, or this one's.
        bool blocked() { return m_netlink.hasTaggedRules(); }
        // Sets the block up; what stands already is kept.
        std::error_code block();
        // Addresses and raises the tunnel and makes it the tunnel table's default route.
        std::string routeThrough(int interfaceIndex, const Config& config);
        // Brings the LAN table in step with the networks the machine is directly on now (the
        // tunnel's own excepted); true when anything changed.
        bool syncLan(int tunnelIndex);
        // How the core's own sockets reach the node now.
        std::optional<RouteInfo> nodePath(Ip4 node) { return m_netlink.routeTo(node, socketMark); }
        // Removes the tunnel table's routes; the block stays.
        void removeTunnel() { m_netlink.removeTagged(true, false); }
        // Removes everything tagged: routes and the block.
        int removeAll() { return m_netlink.removeTagged(true, true); }

    private:
        Netlink m_netlink;
    };
}
