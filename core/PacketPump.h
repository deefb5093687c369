#pragma once

#include "Config.h"
#include "Nat.h"
#include "Packet.h"
#include "TunDevice.h"

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <functional>

namespace vantrel
{
    // The address the core's listener sees every carried connection come from: the one after the
    // tunnel's own.
    inline Ip4 virtualPeer(const Config& config)
    {
        return config.tunAddress + 1;
    }

    // Handles the packets the machine routes into the tunnel, on the device's thread, and rewrites
    // TCP in place: an application's segment to D:port becomes virtualPeer:P -> tunAddress:listener,
    // which the kernel delivers to the core's listening socket; the listener's replies become
    // D:port -> application again. Nothing allocates per TCP packet; a segment of up to 64 KiB is
    // one packet here when the device offloads segmentation.
    //
    // UDP datagrams go to the sink, on the relays' loop.
    class PacketPump final : public PacketHandler
    {
    public:
        using DatagramSink = std::function<void(const std::uint8_t* data, const packet::Parsed& parsed)>;

        PacketPump(asio::io_context& relays, TunDevice& device, const Config& config, SharedNat& nat,
            std::uint16_t listenerPort, DatagramSink sink);
        PacketPump(const PacketPump&) = delete;
        PacketPump& operator=(const PacketPump&) = delete;

        void handle(TunPacket& packet) override;

    private:
        asio::io_context& m_relays;
        TunDevice& m_device;
        SharedNat& m_nat;
        DatagramSink m_sink;
        Ip4 m_tunAddress;
        Ip4 m_virtualPeer;
        Cidr m_tunNetwork;
        std::uint16_t m_listenerPort;
        // UDP datagrams handed to the relays' loop and not yet taken: a sender faster than the
        // relays fills memory no more than a congested link would hold.
        static constexpr int udpWaitingLimit = 4096;
        std::atomic<int> m_udpWaiting{0};
    };
}
