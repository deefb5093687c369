/*
 * Reads and writes IPv4, TCP and UDP headers as raw big-endian bytes. parse checks the lengths and
 * fills a Parsed whose offsets rewrite and checksumsValid rely on, so both need a successful parse
 * of the same bytes first. sum gathers 16-bit words into a running total and fold brings it down
 * to 16 bits; whole checksums are built from the two, while rewrite patches existing ones through
 * adjust without reading the payload.
 */
#include "Packet.h"

#include <cstring>

namespace vantrel::packet
{
    namespace
    {
        std::uint16_t get16(const std::uint8_t* p)
        {
            return std::uint16_t(p[0] << 8 | p[1]);
        }
        std::uint32_t get32(const std::uint8_t* p)
        {
            // The casts come before the shifts: a byte promotes to int, where 0x80 << 24 would run
            // into the sign bit.
            return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
        }
        void put16(std::uint8_t* p, std::uint16_t v)
        {
            p[0] = std::uint8_t(v >> 8);
            p[1] = std::uint8_t(v);
        }
        void put32(std::uint8_t* p, std::uint32_t v)
        {
            put16(p, std::uint16_t(v >> 16));
            put16(p + 2, std::uint16_t(v));
        }

        // RFC 1624: HC' = ~(~HC + ~m + m') for each changed 16-bit word.
        std::uint16_t adjust(std::uint16_t checksum, std::uint32_t removed, std::uint32_t added)
        {
            // Both 16-bit halves of removed and added go in at once, so an address or a port pair
            // takes one call. With checksum 0xb861, removed 1 and added 2, running goes 0x479e,
            // 0x2479b, 0x2479d, folds to 0x479f and returns 0xb860: one word grew by one, the
            // checksum fell by one.
            std::uint32_t running = std::uint16_t(~checksum);
            running += std::uint16_t(~(removed >> 16)) + std::uint16_t(~removed);
            running += (added >> 16) + (added & 0xffff);
            return std::uint16_t(~fold(running));
        }

        std::uint32_t pseudoHeader(Ip4 source, Ip4 destination, std::uint8_t protocol, std::size_t length)
        {
            return (source >> 16) + (source & 0xffff) + (destination >> 16) + (destination & 0xffff) + protocol
                + std::uint32_t(length);
        }
    }

    std::uint32_t sum(const std::uint8_t* data, std::size_t size, std::uint32_t running)
    {
        std::uint64_t total = running;
        for (; size >= 2; data += 2, size -= 2) {
            total += get16(data);
        }
        if (size) {
            // An odd last byte counts as the high half of a word padded with zero: 0xab adds
            // 0xab00. In a sum chained over several buffers, only the last may therefore have an
            // odd size.
            total += std::uint32_t(data[0]) << 8;
        }
        while (total >> 32) {
            total = (total & 0xffffffff) + (total >> 32);
        }
        return std::uint32_t(total);
    }

    std::uint16_t fold(std::uint32_t running)
    {
        // One pass may carry again: 0x1ffff becomes 0x10000, then 1.
        while (running >> 16) {
            running = (running & 0xffff) + (running >> 16);
        }
        return std::uint16_t(running);
    }

    // On false, out may already be partly filled and must not be used.
    bool parse(const std::uint8_t* data, std::size_t size, Parsed& out)
    {
        if (size < 20 || data[0] >> 4 != 4) {
            return false;
        }
        const std::size_t headerLength = std::size_t(data[0] & 0x0f) * 4;
        const std::size_t total = get16(data + 2);
        // total may be below size; the bytes past it are ignored, and the later checks count from
        // total.
        if (headerLength < 20 || total < headerLength || total > size) {
            return false;
        }
        // More fragments, or a fragment offset: this core does not reassemble.
        if (get16(data + 6) & 0x3fff) {
            return false;
        }
        out.protocol = data[9];
        out.source = get32(data + 12);
        out.destination = get32(data + 16);
        out.transport = headerLength;
        out.length = total;
        const std::uint8_t* transport = data + headerLength;
        const std::size_t remaining = total - headerLength;
        if (out.protocol == tcp) {
            if (remaining < 20) {
                return false;
            }
            const std::size_t offset = std::size_t(transport[12] >> 4) * 4;
            if (offset < 20 || offset > remaining) {
                return false;
            }
            out.payload = headerLength + offset;
            out.tcpFlags = transport[13];
        } else if (out.protocol == udp) {
            if (remaining < udpHeader || get16(transport + 4) != remaining) {
                return false;
            }
            out.payload = headerLength + udpHeader;
            out.tcpFlags = 0;
        } else {
            return false;
        }
        // Both branches have proved at least 8 bytes of transport, so the ports can be read.
        out.sourcePort = get16(transport);
        out.destinationPort = get16(transport + 2);
        return true;
    }

    void rewrite(std::uint8_t* data, const Parsed& packet, Ip4 source, std::uint16_t sourcePort, Ip4 destination,
        std::uint16_t destinationPort, bool partialChecksum)
    {
        std::uint8_t* transport = data + packet.transport;
        std::uint8_t* l4sum = transport + (packet.protocol == tcp ? 16 : 6);

        const std::uint32_t oldAddresses[2] = {packet.source, packet.destination};
        const std::uint32_t newAddresses[2] = {source, destination};
        std::uint16_t ipChecksum = get16(data + 10);
        // A partial sum is updated as the complement of a whole checksum would be.
        std::uint16_t transportChecksum = partialChecksum ? std::uint16_t(~get16(l4sum)) : get16(l4sum);
        // A UDP checksum of zero means "none" and stays so.
        const bool hasTransportChecksum = partialChecksum || packet.protocol == tcp || transportChecksum != 0;
        // Addresses count in the IP checksum and, through the pseudo-header, in the transport's.
        // The old values come from packet, not from data, so a second rewrite needs a fresh parse.
        for (int i = 0; i < 2; ++i) {
            if (oldAddresses[i] != newAddresses[i]) {
                ipChecksum = adjust(ipChecksum, oldAddresses[i], newAddresses[i]);
                transportChecksum = adjust(transportChecksum, oldAddresses[i], newAddresses[i]);
            }
        }
        const std::uint32_t oldPorts = std::uint32_t(packet.sourcePort) << 16 | packet.destinationPort;
        const std::uint32_t newPorts = std::uint32_t(sourcePort) << 16 | destinationPort;
        if (oldPorts != newPorts && !partialChecksum) {
            transportChecksum = adjust(transportChecksum, oldPorts, newPorts);
        }
        put32(data + 12, source);
        put32(data + 16, destination);
        put16(data + 10, ipChecksum);
        put16(transport, sourcePort);
        put16(transport + 2, destinationPort);
        if (partialChecksum) {
            put16(l4sum, std::uint16_t(~transportChecksum));
        } else if (hasTransportChecksum) {
            // A computed zero would read as no checksum; 0xffff is the same value in ones'
            // complement.
            if (packet.protocol == udp && transportChecksum == 0) {
                transportChecksum = 0xffff;
            }
            put16(l4sum, transportChecksum);
        }
    }

    // size may be at most 65507: with the 28 header bytes that makes 65535, the largest length the
    // 16-bit fields hold.
    std::size_t buildUdp(std::uint8_t* out, Ip4 source, std::uint16_t sourcePort, Ip4 destination,
        std::uint16_t destinationPort, const std::uint8_t* payload, std::size_t size)
    {
        const std::size_t udpLength = udpHeader + size;
        const std::size_t total = ipHeader + udpLength;
        std::uint8_t* ip = out;
        ip[0] = 0x45;
        ip[1] = 0;
        put16(ip + 2, std::uint16_t(total));
        put16(ip + 4, 0);
        put16(ip + 6, 0x4000); // don't fragment
        ip[8] = 64;
        ip[9] = udp;
        // The field must be zero while the header is summed, or its old content would count.
        put16(ip + 10, 0);
        put32(ip + 12, source);
        put32(ip + 16, destination);
        put16(ip + 10, std::uint16_t(~fold(sum(ip, ipHeader))));

        std::uint8_t* header = out + ipHeader;
        put16(header, sourcePort);
        put16(header + 2, destinationPort);
        put16(header + 4, std::uint16_t(udpLength));
        put16(header + 6, 0);
        // memmove lets payload overlap out, as long as it lies clear of the 28 header bytes, which
        // are already written by now. With size zero, payload is not touched and may be null.
        if (size) {
            std::memmove(header + udpHeader, payload, size);
        }
        std::uint16_t checksum
            = std::uint16_t(~fold(sum(header, udpLength, pseudoHeader(source, destination, udp, udpLength))));
        put16(header + 6, checksum == 0 ? 0xffff : checksum);
        return total;
    }

    bool checksumsValid(const std::uint8_t* data, const Parsed& packet)
    {
        // Summed with its checksum field in place, correct data folds to 0xffff, since a value and
        // its complement add up to that.
        if (fold(sum(data, packet.transport)) != 0xffff) {
            return false;
        }
        const std::size_t length = packet.length - packet.transport;
        const std::uint8_t* transport = data + packet.transport;
        if (packet.protocol == udp && get16(transport + 6) == 0) {
            return true;
        }
        return fold(sum(transport, length, pseudoHeader(packet.source, packet.destination, packet.protocol, length)))
            == 0xffff;
    }
}
