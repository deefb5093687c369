#pragma once

#include "Config.h"
#include "Netlink.h"

#include <string>

namespace vantrel
{
    // The routes the tunnel needs, all tagged with routeTag: the node's host route outside the
    // tunnel, the two halves of the IPv4 space into utunN, and IPv6 refused at once. The machine's
    // own default route is never edited; directly attached networks are more specific and stay
    // direct.
    class Routes final
    {
    public:
        // Removes what an earlier core that was killed outright left behind.
        int removeLeftovers() { return m_netlink.removeTagged(); }
        // The interface direct connections leave by, chosen before the tunnel takes the default
        // traffic; empty when the machine has no default route.
        std::string directInterface();
        // The node's route as it is now, made explicit as a host route; empty or one line.
        std::string pinNode(Ip4 node);
        // Addresses and raises the tunnel and sends the default traffic into it.
        std::string routeThrough(int interfaceIndex, const Config& config);
        void removeAll() { m_netlink.removeTagged(); }

    private:
        Netlink m_netlink;
    };
}
