#pragma once

#include "Dialer.h"
#include "Nat.h"
#include "Packet.h"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <unordered_map>

namespace vantrel
{
    class DnsCache;
    class PacketWriter;
    class Rules;
    class UdpFlow;

    struct UdpKey
    {
        Endpoint source;
        bool direct = false;
        bool operator==(const UdpKey&) const = default;
    };

    struct UdpKeyHash
    {
        std::size_t operator()(const UdpKey& key) const
        {
            return std::hash<std::uint64_t>()(
                std::uint64_t(key.source.address) << 17 | std::uint64_t(key.source.port) << 1 | key.direct);
        }
    };

    // UDP datagrams from the TUN device. Each application socket (source address and port) is one
    // flow: through the node a trojan UDP associate connection that carries every datagram of it
    // framed with its destination, or a direct socket. Every DNS query, whatever address it was
    // sent to, goes through the node to the configured resolvers, on one association per source
    // address. Replies come back as datagrams this relay builds and writes into the device. Flows
    // end when idle.
    class UdpRelay final
    {
    public:
        UdpRelay(asio::io_context& io, Dialer& dialer, PacketWriter& tunnel);
        ~UdpRelay();
        UdpRelay(const UdpRelay&) = delete;
        UdpRelay& operator=(const UdpRelay&) = delete;

        void fromTun(const std::uint8_t* data, const packet::Parsed& parsed);
        // Routes by the rules on countries and names as well as addresses (a datagram's name is the
        // one the core's DNS answers gave for its address), learns names from every answer, and
        // sends the queries for names that a direct rule names to the direct resolvers.
        void useRules(const Rules& rules, DnsCache& names)
        {
            m_rules = &rules;
            m_names = &names;
        }
        // Ends flows idle past their limit.
        void sweep(std::int64_t now);
        // Ends the flows carried by the node: the next datagram opens a new association.
        void closeThroughNode();
        void closeAll();

    private:
        friend class UdpFlow;
        void deliver(const Endpoint& from, const Endpoint& to, const std::uint8_t* payload, std::size_t size);
        void forget(const UdpKey& key, const UdpFlow* flow);
        Outbound routeQuery(const std::uint8_t* data, const packet::Parsed& parsed);
        void learn(const std::uint8_t* answer, std::size_t size);

        asio::io_context& m_io;
        Dialer& m_dialer;
        PacketWriter& m_tunnel;
        const Rules* m_rules = nullptr;
        DnsCache* m_names = nullptr;
        struct Decided
        {
            Ip4 address = 0;
            std::int64_t at = -1;
            Outbound outbound = Outbound::proxy;
        } m_decided;
        std::unordered_map<UdpKey, std::shared_ptr<UdpFlow>, UdpKeyHash> m_flows;
        bool m_closed = false;
        std::array<std::uint8_t, 65536 + packet::ipHeader + packet::udpHeader> m_scratch;
    };
}
