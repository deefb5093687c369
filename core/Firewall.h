#pragma once

#include "Netlink.h"

#include <string>
#include <system_error>
#include <vector>

namespace vantrel
{
    // The block's guard on Linux: a netfilter table of the core's own (inet vantrel), made with
    // libnftables. The policy rules steer every ordinary socket, but a socket bound to an
    // interface (SO_BINDTODEVICE, IP_UNICAST_IF) takes no rule: when its lookup fails the kernel
    // sends it on-link anyway. The table decides at output, whatever the route: only the tunnel,
    // loopback, the core's own marked sockets, DHCP, neighbour discovery and the directly attached
    // private LANs (never their port 53, never an ICMP error) pass; everything else is refused at
    // once. Like the rules, it outlives a core killed outright.
    //
    // The same table may also take TCP out of the TUN device: what the rules send into the tunnel
    // is redirected at output to the relay's loopback listener instead. It keys on the tunnel's
    // interface, so a core that died (its interface with it) leaves TCP refused, never direct.
    class Firewall final
    {
    public:
        static constexpr const char* tableName = "vantrel";
        // The connection-tracking mark of each connection the redirect translated.
        static constexpr std::uint32_t redirectedMark = 0x564e;

        // Puts the whole table in place in one transaction, replacing what stands, so that a new
        // core taking over a block never leaves a gap.
        std::error_code install();
        // The tunnel's interface, once it exists: what leaves through it is carried.
        std::error_code allowTunnel(const std::string& interfaceName);
        // The networks kept direct, as the LAN table has them.
        std::error_code setLan(const std::vector<RouteEntry>& networks);
        // TCP that would enter the tunnel goes to this loopback port instead; 0: none.
        std::error_code redirectTcp(std::uint16_t port);
        // Whether a table of ours stands (this core's or an earlier one's).
        bool present();
        // Removes the table; true when there was one.
        bool remove();
        // What nftables said of the last failure, one line.
        const std::string& lastError() const { return m_lastError; }

        // The table as nftables' own language: the text install() runs.
        std::string ruleset() const;

    private:
        std::error_code run(const std::string& commands);
        // Drops the kernel's translations of redirected connections (those with redirectedMark).
        static void forgetRedirected();

        std::string m_tunnel;
        std::vector<RouteEntry> m_lan;
        std::uint16_t m_redirectPort = 0;
        std::string m_lastError;
    };
}
