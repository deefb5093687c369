/*
 * Sorts the packets of the tunnel by what has to happen to them. UDP is copied and posted to the
 * relays' loop for the sink; TCP is rewritten in place and written back to the device. Both TCP
 * directions share the NAT: outbound gives a flow its port, and inbound turns that port back into
 * the flow. A packet that does not parse or has no NAT entry is dropped silently.
 */
#include "PacketPump.h"

#include <asio/post.hpp>
#include <vector>

namespace vantrel
{
    PacketPump::PacketPump(asio::io_context& relays, TunDevice& device, const Config& config, SharedNat& nat,
        std::uint16_t listenerPort, DatagramSink sink)
        : m_relays(relays)
        , m_device(device)
        , m_nat(nat)
        , m_sink(std::move(sink))
        , m_tunAddress(config.tunAddress)
        , m_virtualPeer(virtualPeer(config))
        , m_tunNetwork(*Cidr::parse(formatIp4(config.tunAddress) + "/" + std::to_string(config.tunPrefix)))
        , m_listenerPort(listenerPort)
    {
    }

    void PacketPump::handle(TunPacket& packet)
    {
        std::uint8_t* data = packet.data;
        packet::Parsed p;
        if (!packet::parse(data, packet.size, p)) {
            return;
        }
        if (p.protocol == packet::udp) {
            if (m_tunNetwork.contains(p.destination)) {
                return;
            }
            // Past the limit, datagrams are dropped as a congested link drops them.
            if (m_udpWaiting.load(std::memory_order_relaxed) >= udpWaitingLimit) {
                return;
            }
            m_udpWaiting.fetch_add(1, std::memory_order_relaxed);
            // The copy lets the datagram outlive this call. The handler holds this, so the pump
            // must outlive whatever is still queued.
            asio::post(m_relays, [this, datagram = std::vector<std::uint8_t>(data, data + p.length)] {
                m_udpWaiting.fetch_sub(1, std::memory_order_relaxed);
                packet::Parsed parsed;
                if (packet::parse(datagram.data(), datagram.size(), parsed)) {
                    m_sink(datagram.data(), parsed);
                }
            });
            return;
        }
        const std::int64_t now = monotonicSeconds();
        // The listener's side of a carried connection: back to the application.
        if (p.source == m_tunAddress && p.sourcePort == m_listenerPort && p.destination == m_virtualPeer) {
            // Replies are picked out before the network test below, which would normally drop
            // them: virtualPeer is the address right after the tunnel's own.
            const auto flow = m_nat.inbound(p.destinationPort, now);
            if (!flow) {
                return;
            }
            packet::rewrite(data, p, flow->destination.address, flow->destination.port, flow->source.address,
                flow->source.port, packet.partialChecksum);
            return m_device.writeBack(packet);
        }
        if (m_tunNetwork.contains(p.destination)) {
            return;
        }
        // SYN without ACK starts a connection: flags 0x02 pass, 0x12, the answer to one, do not.
        const bool opening = (p.tcpFlags & (packet::tcpSyn | packet::tcpAck)) == packet::tcpSyn;
        const TcpFlow flow{{p.source, p.sourcePort}, {p.destination, p.destinationPort}};
        const auto port = m_nat.outbound(flow, opening, now);
        if (!port) {
            return;
        }
        packet::rewrite(data, p, m_virtualPeer, *port, m_tunAddress, m_listenerPort, packet.partialChecksum);
        m_device.writeBack(packet);
    }
}
