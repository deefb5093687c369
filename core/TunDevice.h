#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace vantrel
{
    // One packet as the device read it. The handler may rewrite it in place (never its length) and
    // hand it back with TunDevice::writeBack, which keeps what the device needs around it.
    struct TunPacket
    {
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        // The TCP or UDP checksum holds only the pseudo-header's sum: the kernel completes it
        // (a device with checksum offload hands large segments over that way).
        bool partialChecksum = false;
    };

    // Writes whole IP packets into the tunnel, from any thread.
    class PacketWriter
    {
    public:
        virtual ~PacketWriter() = default;
        // Dropped when the device is full, as on a congested link, or after the stop.
        virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    };

    // Each packet the device reads, on the device's own thread.
    class PacketHandler
    {
    public:
        virtual ~PacketHandler() = default;
        virtual void handle(TunPacket& packet) = 0;
    };

    // The tunnel interface utunN: the platform's device, its descriptor, the thread that reads it
    // and the writes into it. One implementation per platform; create() picks it. Nothing above
    // this seam knows how the platform frames a packet.
    class TunDevice : public PacketWriter
    {
    public:
        static std::unique_ptr<TunDevice> create();

        virtual std::error_code open() = 0;
        virtual int index() const = 0;
        virtual const std::string& name() const = 0;
        // Reads on a thread of its own, handing every packet to the handler; a device that fails
        // later ends the thread and calls failed once, from that thread.
        virtual std::error_code start(PacketHandler& handler, std::function<void(std::error_code)> failed) = 0;
        // Ends the thread after a short drain, so that the resets of closed connections still get
        // out; nothing is read or written after it returns.
        virtual void stop() = 0;
        // Stops, then removes the interface (every route through it goes with it).
        virtual void close() = 0;
        // Writes a packet the handler was given back into the device; only from the device's thread.
        virtual void writeBack(const TunPacket& packet) = 0;
    };
}
