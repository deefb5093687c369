// The core's packet rewriting: what the kernel accepts depends on every checksum being right after
// the addresses and ports change, so each case is checked against a plain recomputation.
#include "Packet.h"

#include <QTest>

#include <arpa/inet.h>
#include <vector>

using namespace vantrel;

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    // An independent one's complement sum, so that a fault in the core's own is not mirrored here.
    std::uint16_t internetChecksum(const Bytes& data, std::size_t from, std::size_t to, std::uint64_t extra = 0)
    {
        // The extra is a sum of 16-bit words not yet folded, here the pseudo-header's. The 64-bit
        // total cannot overflow for any packet size.
        std::uint64_t total = extra;
        for (std::size_t i = from; i < to; i += 2) {
            // An odd last byte is the high half of a word whose low half is zero: a lone 0x12
            // counts as 0x1200.
            total += (std::uint32_t(data[i]) << 8) + (i + 1 < to ? data[i + 1] : 0);
        }
        // One fold may carry again, hence the loop: 0x1ffff becomes 0x10000 and only then 1.
        while (total >> 16) {
            total = (total & 0xffff) + (total >> 16);
        }
        return std::uint16_t(~total);
    }

    void put16(Bytes& b, std::size_t at, std::uint16_t v)
    {
        b[at] = std::uint8_t(v >> 8);
        b[at + 1] = std::uint8_t(v);
    }

    void put32(Bytes& b, std::size_t at, std::uint32_t v)
    {
        put16(b, at, std::uint16_t(v >> 16));
        put16(b, at + 2, std::uint16_t(v));
    }

    std::uint16_t get16(const Bytes& b, std::size_t at)
    {
        return std::uint16_t(b[at] << 8 | b[at + 1]);
    }

    // Fills in both checksums from scratch (UDP keeps a zero checksum when asked to).
    void fixChecksums(Bytes& p, bool udpChecksum = true)
    {
        // The low four bits of the first byte count 32-bit words: 0x45 gives 20 bytes, 0x46 gives
        // 24.
        const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
        // The field lies inside the range being summed, so it has to be zero first, or the old
        // checksum would enter the new one. The same holds for the transport checksum below.
        put16(p, 10, 0);
        put16(p, 10, internetChecksum(p, 0, ihl));
        const std::uint8_t protocol = p[9];
        const std::size_t length = p.size() - ihl;
        // The checksum sits 16 bytes into a TCP header and 6 bytes into a UDP header.
        const std::size_t at = ihl + (protocol == packet::tcp ? 16 : 6);
        put16(p, at, 0);
        if (protocol == packet::udp && !udpChecksum) {
            return;
        }
        // The pseudo-header: both addresses as four 16-bit words, the protocol, and the length of
        // the transport header with its payload. It is why a change of address alters the TCP or
        // UDP checksum too.
        std::uint64_t pseudo = get16(p, 12) + get16(p, 14) + get16(p, 16) + get16(p, 18) + protocol + length;
        std::uint16_t sum = internetChecksum(p, ihl, p.size(), pseudo);
        // In UDP over IPv4 a zero field means "no checksum", so a computed zero is sent as 0xffff,
        // which is the same value in one's complement.
        if (protocol == packet::udp && sum == 0) {
            sum = 0xffff;
        }
        put16(p, at, sum);
    }

    // The option bytes must be a multiple of 4 and at most 40, since the header length is kept in
    // four bits of 32-bit words. The whole packet must fit the 16-bit total length.
    Bytes makePacket(std::uint8_t protocol, Ip4 source, std::uint16_t sourcePort, Ip4 destination,
        std::uint16_t destinationPort, std::size_t payload, std::size_t ipOptions = 0, bool udpChecksum = true)
    {
        const std::size_t ihl = 20 + ipOptions;
        const std::size_t header = protocol == packet::tcp ? 20 : 8;
        Bytes p(ihl + header + payload, 0);
        p[0] = std::uint8_t(0x40 | ihl / 4);
        put16(p, 2, std::uint16_t(p.size()));
        put16(p, 4, 0x1234);
        // The don't-fragment flag with offset zero, so the packet is whole.
        put16(p, 6, 0x4000);
        p[8] = 64;
        p[9] = protocol;
        put32(p, 12, source);
        put32(p, 16, destination);
        for (std::size_t i = 20; i < ihl; ++i) {
            p[i] = 1; // no-operation options
        }
        put16(p, ihl, sourcePort);
        put16(p, ihl + 2, destinationPort);
        if (protocol == packet::tcp) {
            put32(p, ihl + 4, 0xdeadbeef);
            // The data offset is in the high four bits: 5 words, a TCP header of 20 bytes without
            // options.
            p[ihl + 12] = 5 << 4;
            p[ihl + 13] = packet::tcpSyn;
            put16(p, ihl + 14, 64240);
        } else {
            put16(p, ihl + 4, std::uint16_t(header + payload));
        }
        for (std::size_t i = 0; i < payload; ++i) {
            // The payload varies from byte to byte, so bytes that are skipped or shifted show up
            // in the comparison and mostly in the sum.
            p[ihl + header + i] = std::uint8_t(i * 7 + 3);
        }
        // Last, because the sums cover everything written above.
        fixChecksums(p, udpChecksum);
        return p;
    }

    Ip4 ip(const char* text)
    {
        return *parseIp4(text);
    }
}

class TestCorePacket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row but the truncated ones changes one field of an otherwise good packet. The TCP
    // packet is 20 + 20 + 10 = 50 bytes long.
    void parseRejects_data()
    {
        QTest::addColumn<Bytes>("bytes");
        const Bytes tcp = makePacket(packet::tcp, ip("198.18.0.1"), 40000, ip("203.0.113.2"), 80, 10);
        Bytes v6 = tcp;
        v6[0] = 0x60;
        Bytes fragment = tcp;
        put16(fragment, 6, 0x2000); // more fragments follow
        Bytes offset = tcp;
        // The offset counts units of 8 bytes, so this fragment would start at byte 128 and have no
        // TCP header at its front, although the more-fragments flag is clear.
        put16(offset, 6, 0x0010);
        Bytes longer = tcp;
        put16(longer, 2, std::uint16_t(tcp.size() + 1));
        Bytes shortIhl = tcp;
        // Version 4 is kept, but the header length is 4 words, 16 bytes, less than the fixed part
        // of the header.
        shortIhl[0] = 0x44;
        Bytes dataOffset = tcp;
        dataOffset[20 + 12] = 0xf0; // 60 bytes of TCP header in a 30-byte segment
        Bytes udpLength = makePacket(packet::udp, ip("198.18.0.1"), 5353, ip("203.0.113.2"), 53, 12);
        // The UDP length field is at 20 + 4. The true value is 8 + 12 = 20; 30 would reach past
        // the end of the packet.
        put16(udpLength, 24, 30);
        Bytes icmp = tcp;
        icmp[9] = 1;
        QTest::newRow("IPv6") << v6;
        QTest::newRow("first fragment") << fragment;
        QTest::newRow("later fragment") << offset;
        QTest::newRow("total length past the read") << longer;
        QTest::newRow("IP header shorter than 20") << shortIhl;
        QTest::newRow("TCP header past the packet") << dataOffset;
        QTest::newRow("UDP length disagrees") << udpLength;
        QTest::newRow("ICMP") << icmp;
        QTest::newRow("truncated header") << Bytes(tcp.begin(), tcp.begin() + 19);
        // The IP header is complete, but only 10 of the TCP header's 20 bytes are there.
        QTest::newRow("TCP header cut") << Bytes(tcp.begin(), tcp.begin() + 30);
    }

    void parseRejects()
    {
        QFETCH(Bytes, bytes);
        packet::Parsed parsed;
        QVERIFY(!packet::parse(bytes.data(), bytes.size(), parsed));
    }

    void parseReadsFields()
    {
        // Four option bytes move the TCP header to 24 and the payload to 24 + 20 = 44; a parser
        // that assumed a 20-byte IP header would read the ports from the options. The packet is 49
        // bytes, and the buffer 52 after the padding.
        Bytes p = makePacket(packet::tcp, ip("198.18.0.1"), 40000, ip("203.0.113.2"), 80, 5, 4);
        p.resize(p.size() + 3, 0xee); // a read may be longer than the packet's own length
        packet::Parsed parsed;
        QVERIFY(packet::parse(p.data(), p.size(), parsed));
        QCOMPARE(parsed.protocol, packet::tcp);
        QCOMPARE(parsed.source, ip("198.18.0.1"));
        QCOMPARE(parsed.destination, ip("203.0.113.2"));
        QCOMPARE(parsed.sourcePort, std::uint16_t(40000));
        QCOMPARE(parsed.destinationPort, std::uint16_t(80));
        QCOMPARE(parsed.transport, std::size_t(24));
        QCOMPARE(parsed.payload, std::size_t(44));
        QCOMPARE(parsed.length, p.size() - 3);
        QCOMPARE(parsed.tcpFlags, packet::tcpSyn);
    }

    // Both ways of the translation: to the core's listener and back; every checksum right after
    // each step and the original bytes restored exactly.
    void rewriteKeepsChecksums_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<bool>("zeroUdpChecksum");
        QTest::newRow("TCP SYN") << makePacket(packet::tcp, ip("198.18.0.1"), 40000, ip("203.0.113.2"), 80, 0) << false;
        QTest::newRow("TCP odd payload") << makePacket(packet::tcp, ip("198.18.0.1"), 65535, ip("8.8.8.8"), 443, 1447)
                                         << false;
        // Eight option bytes put the ports at 28, so the rewrite has to take their place from the
        // parsed header.
        QTest::newRow("TCP with IP options")
            << makePacket(packet::tcp, ip("10.0.0.9"), 1, ip("255.255.255.254"), 65535, 33, 8) << false;
        QTest::newRow("UDP DNS") << makePacket(packet::udp, ip("198.18.0.1"), 5353, ip("203.0.113.2"), 53, 40) << false;
        // The zero must stay zero: adjusting it like a real checksum would turn "none" into a
        // wrong one.
        QTest::newRow("UDP without checksum")
            << makePacket(packet::udp, ip("198.18.0.1"), 5353, ip("203.0.113.2"), 53, 41, 0, false) << true;
    }

    void rewriteKeepsChecksums()
    {
        QFETCH(Bytes, bytes);
        QFETCH(bool, zeroUdpChecksum);
        const Bytes original = bytes;
        packet::Parsed parsed;
        QVERIFY(packet::parse(bytes.data(), bytes.size(), parsed));
        QVERIFY(packet::checksumsValid(bytes.data(), parsed));

        packet::rewrite(bytes.data(), parsed, ip("198.18.0.2"), 10007, ip("198.18.0.1"), 36001);
        // The expected bytes are a copy of the result with only the checksums recomputed. This
        // comparison therefore proves the checksums and nothing else; the addresses and ports are
        // checked by parsing again below.
        Bytes expected = bytes;
        fixChecksums(expected, !zeroUdpChecksum);
        QCOMPARE(bytes, expected);
        packet::Parsed rewritten;
        QVERIFY(packet::parse(bytes.data(), bytes.size(), rewritten));
        QVERIFY(packet::checksumsValid(bytes.data(), rewritten));
        QCOMPARE(rewritten.source, ip("198.18.0.2"));
        QCOMPARE(rewritten.sourcePort, std::uint16_t(10007));
        QCOMPARE(rewritten.destination, ip("198.18.0.1"));
        QCOMPARE(rewritten.destinationPort, std::uint16_t(36001));

        // The way back starts from the fields of the rewritten packet and puts in those of the
        // first parse. Equality with the original covers the checksums as well, so the changes
        // must cancel out exactly.
        packet::rewrite(
            bytes.data(), rewritten, parsed.source, parsed.sourcePort, parsed.destination, parsed.destinationPort);
        QCOMPARE(bytes, original);
    }

    // A segment the device hands over with its checksum left to the kernel: the field holds the
    // pseudo-header's sum alone. After the rewrite it must hold the new pseudo-header's sum, so
    // that the kernel's completion gives a right checksum.
    void rewriteKeepsPartialChecksums_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::newRow("TCP segment") << makePacket(packet::tcp, ip("10.66.0.2"), 40000, ip("203.0.113.2"), 80, 1448);
        // With its headers this is 65040 bytes, close to the 65535 that the total length can
        // express.
        QTest::newRow("large TCP segment")
            << makePacket(packet::tcp, ip("198.18.0.1"), 80, ip("198.18.0.2"), 10001, 65000);
        QTest::newRow("UDP") << makePacket(packet::udp, ip("10.66.0.2"), 5353, ip("203.0.113.2"), 53, 41);
    }

    void rewriteKeepsPartialChecksums()
    {
        QFETCH(Bytes, bytes);
        const std::size_t ihl = std::size_t(bytes[0] & 0x0f) * 4;
        const std::size_t at = ihl + (bytes[9] == packet::tcp ? 16 : 6);
        // Folded but not complemented, unlike a finished checksum. The length is taken from the
        // buffer, so the buffer must hold the packet and nothing after it.
        const auto pseudoSum = [&](const Bytes& p) {
            std::uint64_t sum = std::uint64_t(get16(p, 12)) + get16(p, 14) + get16(p, 16) + get16(p, 18) + p[9]
                + (p.size() - ihl);
            while (sum >> 16) {
                sum = (sum & 0xffff) + (sum >> 16);
            }
            return std::uint16_t(sum);
        };
        // Replaces the finished checksum from makePacket, so from here on the packet's transport
        // checksum is incomplete; parse has to accept it all the same.
        put16(bytes, at, pseudoSum(bytes));
        packet::Parsed parsed;
        QVERIFY(packet::parse(bytes.data(), bytes.size(), parsed));

        // The final argument says that the field holds a partial sum. Such a sum moves in the
        // opposite direction to a complemented checksum when an address changes, and the ports are
        // not part of it yet: they are counted on completion.
        packet::rewrite(bytes.data(), parsed, ip("198.18.0.2"), 10007, ip("198.18.0.1"), 36001, true);
        QCOMPARE(get16(bytes, at), pseudoSum(bytes));
        // What the kernel does with it: the sum over header and payload, the field included.
        put16(bytes, at, internetChecksum(bytes, ihl, bytes.size()));
        packet::Parsed rewritten;
        QVERIFY(packet::parse(bytes.data(), bytes.size(), rewritten));
        QVERIFY(packet::checksumsValid(bytes.data(), rewritten));
    }

    void buildUdpMakesAValidDatagram_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("odd") << 1;
        QTest::newRow("DNS answer") << 512;
        // 65507 bytes: the 16-bit total length less 20 bytes of IP header and 8 of UDP header.
        QTest::newRow("largest") << 65535 - 28;
    }

    void buildUdpMakesAValidDatagram()
    {
        QFETCH(int, size);
        Bytes payload(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = std::uint8_t(i * 13);
        }
        // The caller provides room for the headers too; the length returned must fill it exactly.
        Bytes out(payload.size() + 28);
        const std::size_t length = packet::buildUdp(
            out.data(), ip("203.0.113.2"), 53, ip("198.18.0.1"), 40000, payload.data(), payload.size());
        QCOMPARE(length, out.size());
        packet::Parsed parsed;
        QVERIFY(packet::parse(out.data(), out.size(), parsed));
        QVERIFY(packet::checksumsValid(out.data(), parsed));
        // Stricter than the validity check above: recomputing from scratch writes a real checksum,
        // so a datagram built with the field left at zero would differ here.
        Bytes expected = out;
        fixChecksums(expected);
        QCOMPARE(out, expected);
        QCOMPARE(parsed.source, ip("203.0.113.2"));
        QCOMPARE(parsed.destinationPort, std::uint16_t(40000));
        // The payload must follow the two headers unchanged; for the empty row this compares
        // nothing.
        QVERIFY(std::equal(payload.begin(), payload.end(), out.begin() + 28));
    }
};

QTEST_APPLESS_MAIN(TestCorePacket)
#include "tst_core_packet.moc"
