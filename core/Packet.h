#pragma once

#include "Config.h"

#include <cstddef>
#include <cstdint>

// IPv4, TCP and UDP headers as they come from and go to the TUN device: parsing, address and port
// rewriting with incremental checksum updates, and building UDP datagrams.
namespace vantrel::packet
{
    constexpr std::uint8_t tcp = 6;
    constexpr std::uint8_t udp = 17;
    constexpr std::uint8_t tcpSyn = 0x02;
    constexpr std::uint8_t tcpAck = 0x10;
    constexpr std::size_t ipHeader = 20; // the header this core writes: no options
    constexpr std::size_t udpHeader = 8;

    struct Parsed
    {
        std::uint8_t protocol = 0;
        Ip4 source = 0;
        Ip4 destination = 0;
        std::uint16_t sourcePort = 0;
        std::uint16_t destinationPort = 0;
        std::size_t transport = 0; // offset of the TCP or UDP header
        std::size_t payload = 0; // offset of the transport's payload
        std::size_t length = 0; // the IP packet's total length
        std::uint8_t tcpFlags = 0;
    };

    // A whole, unfragmented IPv4 TCP or UDP packet; anything else (IPv6, ICMP, fragments, short or
    // inconsistent headers) yields false.
    bool parse(const std::uint8_t* data, std::size_t size, Parsed& out);

    // Internet checksum of a buffer, folded, not complemented, added to a running sum.
    std::uint32_t sum(const std::uint8_t* data, std::size_t size, std::uint32_t running = 0);
    std::uint16_t fold(std::uint32_t running);

    // Sets the addresses and ports of a parsed TCP or UDP packet, fixing both checksums. With a
    // partial checksum the transport's field holds only the pseudo-header's sum, which the kernel
    // completes over the header and payload: only the addresses change it, and uncomplemented.
    void rewrite(std::uint8_t* data, const Parsed& packet, Ip4 source, std::uint16_t sourcePort, Ip4 destination,
        std::uint16_t destinationPort, bool partialChecksum = false);

    // Writes an IPv4/UDP datagram into out (room for ipHeader + udpHeader + size) and returns its
    // length.
    std::size_t buildUdp(std::uint8_t* out, Ip4 source, std::uint16_t sourcePort, Ip4 destination,
        std::uint16_t destinationPort, const std::uint8_t* payload, std::size_t size);

    // True when the IP header checksum and the TCP/UDP checksum of a parsed packet are right.
    bool checksumsValid(const std::uint8_t* data, const Parsed& packet);
}
