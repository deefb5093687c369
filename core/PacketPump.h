#pragma once

#include "Config.h"
#include "Nat.h"

#include <array>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace vantrel
{
    class UdpRelay;

    // Reads the packets the machine routes into the TUN device, in batches, and rewrites TCP in
    // place: an application's segment to D:port becomes virtualPeer:P -> tunAddress:listener, which
    // the kernel delivers to the core's listening socket; the listener's replies become
    // D:port -> application again. Nothing allocates per TCP packet.
    //
    // It runs on a thread of its own: every byte carried crosses the device twice, and that work
    // goes on beside the TLS work of the relays instead of after it. UDP datagrams are handed to
    // the relays' loop.
    class PacketPump final
    {
    public:
        PacketPump(asio::io_context& relays, int tunFd, const Config& config, SharedNat& nat);
        ~PacketPump();
        PacketPump(const PacketPump&) = delete;
        PacketPump& operator=(const PacketPump&) = delete;

        // Empty on success, else one line saying why. A device that fails later ends the thread
        // and hands failed one line, on the relays' loop.
        std::string start(std::uint16_t listenerPort, UdpRelay& udp, std::function<void(std::string)> failed);
        // Ends the thread once the packets queued in the device are through; no packet is read or
        // written after it returns.
        void stop();
        // Writes one whole IP packet into the device, from any thread; dropped when the device is
        // full, as on a congested link.
        void write(const std::uint8_t* data, std::size_t size);

        Ip4 virtualPeer() const { return m_virtualPeer; }

    private:
        void run();
        void handle(std::uint8_t* data, std::size_t size);

        asio::io_context& m_relays;
        int m_fd;
        int m_wake = -1;
        SharedNat& m_nat;
        UdpRelay* m_udp = nullptr;
        std::function<void(std::string)> m_failed;
        Ip4 m_tunAddress;
        Ip4 m_virtualPeer;
        Cidr m_tunNetwork;
        std::uint16_t m_listenerPort = 0;
        std::int64_t m_now = 0;
        std::atomic<bool> m_stopping{false};
        std::atomic<bool> m_stopped{false};
        // UDP datagrams handed to the relays' loop and not yet taken.
        static constexpr int udpWaitingLimit = 4096;
        std::atomic<int> m_udpWaiting{0};
        std::thread m_thread;
        std::array<std::uint8_t, 65536> m_buffer;
    };
}
