/*
 * Steers the machine's traffic into the tunnel by adding routes through netlink. pinNode has to
 * run before routeThrough: afterwards its lookup for the node could itself lead into the tunnel.
 * Both return an error as text and an empty string on success, while an empty string from
 * directInterface means no interface was found.
 */
#include "Routes.h"

#include <cstring>
#include <net/if.h>

namespace vantrel
{
    std::string Routes::directInterface()
    {
        char name[IF_NAMESIZE] = {};
        const int index = m_netlink.defaultInterface();
        return index && if_indextoname(unsigned(index), name) ? std::string(name) : std::string();
    }

    std::string Routes::pinNode(Ip4 node)
    {
        const auto route = m_netlink.routeTo(node);
        if (!route) {
            return "no route to the node " + formatIp4(node);
        }
        if (route->local) {
            return {}; // a node on this machine: local delivery never meets the tunnel
        }
        // A /32 wins over the /1 routes by longest prefix. Errors are text here, so an existing
        // route is recognised by its strerror wording.
        const std::string error = m_netlink.addRoute(node, 32, route->interfaceIndex, route->gateway);
        // A host route the machine already has stays and keeps working; it is not ours to remove.
        if (!error.empty() && error != std::strerror(EEXIST)) {
            return "cannot route the node " + formatIp4(node) + " outside the tunnel: " + error;
        }
        return {};
    }

    std::string Routes::routeThrough(int interfaceIndex, const Config& config)
    {
        // The order matters: the kernel refuses routes over an interface that is down. A failure
        // leaves the earlier steps in place.
        if (std::string error = m_netlink.addAddress(interfaceIndex, config.tunAddress, config.tunPrefix);
            !error.empty()) {
            return "cannot address the tunnel: " + error;
        }
        if (std::string error = m_netlink.setUp(interfaceIndex, config.mtu); !error.empty()) {
            return "cannot bring the tunnel up: " + error;
        }
        // Two halves cover all of IPv4 and, being longer than a default route's /0, win without
        // replacing it.
        for (const Ip4 half : {0x00000000u, 0x80000000u}) {
            if (std::string error = m_netlink.addRoute(half, 1, interfaceIndex, std::nullopt); !error.empty()) {
                return "cannot route " + formatIp4(half) + "/1 into the tunnel: " + error;
            }
        }
        const unsigned char lower[16] = {};
        const unsigned char upper[16] = {0x80};
        for (const auto* half : {&lower, &upper}) {
            if (std::string error = m_netlink.addUnreachable6(*half, 1); !error.empty()) {
                return "cannot refuse IPv6 outside the tunnel: " + error;
            }
        }
        return {};
    }
}
