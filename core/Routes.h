#pragma once

#include "Config.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace vantrel
{
    // How a socket of the core's own reaches an address now.
    struct RouteInfo
    {
        bool local = false; // the address is this machine's own
        std::optional<Ip4> gateway;
        int interfaceIndex = 0;
        std::optional<Ip4> source;
        bool operator==(const RouteInfo&) const = default;
    };

    // What the tunnel needs from the machine's routing, one implementation per platform; create()
    // picks it. Everything it adds is tagged as the core's own, so that it removes its own and
    // nothing else, also after a core that was killed outright.
    //
    // The block: while it stands, nothing leaves but through the tunnel, the core's own sockets,
    // loopback and the directly attached private LANs (never their port 53). It outlives a core
    // killed outright, so a crash leaks nothing. The machine's own routes stay as they are, so the
    // core's own sockets follow the network wherever it goes.
    class Routes
    {
    public:
        static std::unique_ptr<Routes> create();
        virtual ~Routes() = default;

        // Whether a block stands: one of an earlier core, or this one's.
        virtual bool blocked() = 0;
        // Sets the block up; what stands already is kept.
        virtual std::error_code block() = 0;
        // A network the machine is directly on that the given one overlaps (the tunnel's own
        // excepted), as text; none when they are apart.
        virtual std::optional<std::string> attachedOverlap(Ip4 address, int prefix) = 0;
        // Addresses the tunnel, raises it, and makes it the way for everything the block lets in.
        virtual std::error_code addressTunnel(int interfaceIndex, Ip4 address, int prefix) = 0;
        virtual std::error_code raiseTunnel(int interfaceIndex, int mtu) = 0;
        virtual std::error_code routeIntoTunnel(int interfaceIndex) = 0;
        // Sends the TCP that would enter the tunnel to a loopback port of the core's instead;
        // operation_not_supported where the platform cannot.
        virtual std::error_code redirectTcp(std::uint16_t port) = 0;
        // Brings the routes kept direct in step with the networks the machine is directly on now
        // (the tunnel's own excepted); true when anything changed.
        virtual bool syncLan(int tunnelIndex) = 0;
        // How the core's own sockets reach the node now.
        virtual std::optional<RouteInfo> nodePath(Ip4 node) = 0;
        // Removes the routes the core added; the block stays.
        virtual void removeRoutes() = 0;
        // Removes everything the core added: routes and the block; returns how many.
        virtual int removeAll() = 0;
        // The platform's routing events: a descriptor to wait on, and its drain, true when
        // anything but the core's own changes came. -1 when the platform gives none.
        virtual int eventDescriptor() const = 0;
        virtual bool drainEvents() = 0;
    };
}
