// The bytes the core sends to a trojan node and reads back, and the table that maps each carried
// TCP connection to a port of the virtual peer.
#include "Nat.h"
#include "Trojan.h"

#include <QTest>

using namespace vantrel;

namespace
{
    // The result of parseIp4 is dereferenced unchecked, so pass only well-formed address literals.
    Ip4 ip(const char* text)
    {
        return *parseIp4(text);
    }

    // Copies by explicit length, because frames hold zero bytes: port 53 is 00 35, and a copy that
    // stopped at the first zero would lose everything after it.
    QByteArray bytes(const std::string& text)
    {
        return QByteArray(text.data(), qsizetype(text.size()));
    }
}

class TestCoreTrojan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A SHA-224 digest is 28 bytes, so its hex form has 56 characters, in lower case. The empty
    // password must give the full length too, not an empty string.
    void passwordHashIsHexSha224()
    {
        QCOMPARE(
            trojan::passwordHash("password"), std::string("d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6"));
        QCOMPARE(trojan::passwordHash("").size(), std::size_t(56));
    }

    void requestIsExact()
    {
        std::string out;
        trojan::appendRequest(out, trojan::passwordHash("pw"), trojan::connect, ip("203.0.113.2"), 443);
        const QByteArray expected = QByteArray::fromStdString(trojan::passwordHash("pw"))
            + QByteArray::fromHex("0d0a"
                                  "01"
                                  "01"
                                  "cb007102"
                                  "01bb"
                                  "0d0a");
        QCOMPARE(bytes(out), expected);

        // appendRequest adds to the end of the string, so the first request has to go before the
        // second is compared.
        out.clear();
        // The one-letter hash shows that the text is written as given, with no padding to 56
        // characters. Against the first request only the command byte (03), the address and the
        // port change.
        trojan::appendRequest(out, "h", trojan::udpAssociate, ip("10.0.0.1"), 53);
        QCOMPARE(bytes(out),
            QByteArray("h")
                + QByteArray::fromHex("0d0a"
                                      "03"
                                      "01"
                                      "0a000001"
                                      "0035"
                                      "0d0a"));
    }

    void udpFrameRoundTrip()
    {
        const QByteArray payload = "a DNS query";
        std::string stream;
        trojan::appendUdpFrame(stream, ip("203.0.113.2"), 53, reinterpret_cast<const std::uint8_t*>(payload.data()),
            std::size_t(payload.size()));
        // An empty datagram, given as a null pointer with size 0, is still a frame of its own.
        // Lying behind the first one, it also shows whether the parser stops at the frame
        // boundary.
        trojan::appendUdpFrame(stream, ip("198.51.100.1"), 7, nullptr, 0);
        // The header is 1 + 4 + 2 + 2 + 2 = 11 bytes: type, address, port, payload length, CRLF.
        // The length field counts the payload alone, here 11 bytes as well, hence 00 0b.
        QCOMPARE(bytes(stream).left(11),
            QByteArray::fromHex("01"
                                "cb007102"
                                "0035"
                                "000b"
                                "0d0a"));

        const auto* data = reinterpret_cast<const std::uint8_t*>(stream.data());
        trojan::UdpFrame frame;
        std::size_t consumed = 0;
        QCOMPARE(trojan::parseUdpFrame(data, stream.size(), frame, consumed), trojan::FrameResult::complete);
        QCOMPARE(frame.address, ip("203.0.113.2"));
        QCOMPARE(frame.port, std::uint16_t(53));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(frame.payload), qsizetype(frame.size)), payload);
        // 11 header bytes and 11 payload bytes make 22, although the stream goes on with the
        // second frame.
        QCOMPARE(consumed, std::size_t(11 + payload.size()));
        // Every cut short of the whole frame waits for more.
        for (std::size_t cut = 0; cut < consumed; ++cut) {
            // The cuts run from 0, no input at all, to 21, one payload byte missing. The count
            // goes into a variable of its own because consumed is the loop's bound and the offset
            // of the second frame.
            std::size_t ignored = 0;
            QCOMPARE(trojan::parseUdpFrame(data, cut, frame, ignored), trojan::FrameResult::incomplete);
        }
        std::size_t second = 0;
        // A reader moves on by the consumed count. The same frame object is used again, so the
        // size of 0 and port 7 below also show that nothing of the first frame is left in it.
        QCOMPARE(trojan::parseUdpFrame(data + consumed, stream.size() - consumed, frame, second),
            trojan::FrameResult::complete);
        QCOMPARE(frame.size, std::size_t(0));
        QCOMPARE(frame.port, std::uint16_t(7));
        // 22 + 11 = 33 bytes: the two counts cover the stream with no gap and no overlap.
        QCOMPARE(consumed + second, stream.size());
    }

    // The result is carried as an int and cast back in the test. The size column is compared only
    // in rows whose result is complete.
    void udpFramesOfOtherKinds_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("size");
        // A domain has a length byte before its text: 03, then "abc". With port 53, payload length
        // 2, CRLF and "hi" the frame is 13 bytes long.
        QTest::newRow("domain") << QByteArray::fromHex("03"
                                                       "03"
                                                       "616263"
                                                       "0035"
                                                       "0002"
                                                       "0d0a"
                                                       "6869")
                                << int(trojan::FrameResult::complete) << 2;
        // Type 04 is followed by 16 address bytes, so the port starts at offset 17 instead of 5.
        QTest::newRow("IPv6") << QByteArray::fromHex("04"
                                                     "20010db8000000000000000000000001"
                                                     "0035"
                                                     "0001"
                                                     "0d0a"
                                                     "21")
                              << int(trojan::FrameResult::complete) << 1;
        // The type decides how long the address is, so after an unknown one the port cannot be
        // found. The answer must be malformed, since incomplete would keep a reader waiting for
        // bytes that cannot help.
        QTest::newRow("unknown address type") << QByteArray::fromHex("05"
                                                                     "0a000001"
                                                                     "0035"
                                                                     "0001"
                                                                     "0d0a"
                                                                     "21")
                                              << int(trojan::FrameResult::malformed) << 0;
        // The two bytes are swapped (0a 0d) and the frame is otherwise whole, so this row fails on
        // the separator and not on its length.
        QTest::newRow("no CRLF") << QByteArray::fromHex("01"
                                                        "0a000001"
                                                        "0035"
                                                        "0001"
                                                        "0a0d"
                                                        "21")
                                 << int(trojan::FrameResult::malformed) << 0;
    }

    void udpFramesOfOtherKinds()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, result);
        QFETCH(int, size);
        trojan::UdpFrame parsed;
        std::size_t consumed = 0;
        QCOMPARE(int(trojan::parseUdpFrame(
                     reinterpret_cast<const std::uint8_t*>(frame.data()), std::size_t(frame.size()), parsed, consumed)),
            result);
        // A malformed frame leaves no size or count worth comparing, so those checks are for
        // complete frames only.
        if (result == int(trojan::FrameResult::complete)) {
            QCOMPARE(parsed.size, std::size_t(size));
            QCOMPARE(consumed, std::size_t(frame.size()));
        }
    }

    void natGivesEachConnectionItsOwnPort()
    {
        // Both ends of the range are handed out: 10000, 10001 and 10002, three connections at
        // most.
        TcpNat nat(10000, 10002);
        const TcpFlow a{{ip("198.18.0.1"), 40000}, {ip("203.0.113.2"), 80}};
        // The same source port towards another host is another connection (Linux shares
        // ephemeral ports between destinations).
        const TcpFlow b{{ip("198.18.0.1"), 40000}, {ip("203.0.113.3"), 80}};
        QCOMPARE(nat.outbound(a, false, 0), std::nullopt); // no SYN, no entry
        QCOMPARE(nat.outbound(a, true, 0), std::optional<std::uint16_t>(10000));
        QCOMPARE(nat.outbound(a, false, 1), std::optional<std::uint16_t>(10000));
        QCOMPARE(nat.outbound(a, true, 1), std::optional<std::uint16_t>(10000)); // a retransmitted SYN
        QCOMPARE(nat.outbound(b, true, 1), std::optional<std::uint16_t>(10001));
        QCOMPARE(*nat.inbound(10001, 1), b);
        // Port 10002 is in the range but was not given out yet, so the lookup yields a null
        // pointer and not an empty flow.
        QCOMPARE(nat.inbound(10002, 1), nullptr);
    }

    void natSweepsIdleUnheldFlowsAndReusesPortsLast()
    {
        TcpNat nat(10000, 10002);
        TcpFlow flows[4];
        for (std::uint16_t i = 0; i < 4; ++i) {
            flows[i] = TcpFlow{{ip("198.18.0.1"), std::uint16_t(40000 + i)}, {ip("203.0.113.2"), 80}};
        }
        // The flows differ only in their source port. These three take 10000, 10001 and 10002 in
        // that order, which the port numbers below rely on.
        QVERIFY(nat.outbound(flows[0], true, 0));
        QVERIFY(nat.outbound(flows[1], true, 0));
        QVERIFY(nat.outbound(flows[2], true, 0));
        QCOMPARE(nat.outbound(flows[3], true, 0), std::nullopt); // every port taken
        nat.setHeld(10000, true);
        nat.outbound(flows[2], false, 100); // still in use
        // At time 100 with a limit of 60, flow 1 has been idle for 100 and goes. Flow 0 is as old
        // but held, and flow 2 was seen at 100, so two entries stay.
        nat.sweep(100, 60);
        QCOMPARE(nat.size(), std::size_t(2));
        QVERIFY(nat.inbound(10000, 100));
        QCOMPARE(nat.inbound(10001, 100), nullptr);
        // The freed port is the only one left, found after the turn comes round.
        QCOMPARE(nat.outbound(flows[3], true, 100), std::optional<std::uint16_t>(10001));
        // Once released, flow 0 is subject to the limit again. At time 200 nothing has been seen
        // since 100 at the latest, which is more than 60 ago, so the table empties.
        nat.setHeld(10000, false);
        nat.sweep(200, 60);
        QCOMPARE(nat.size(), std::size_t(0));
    }
};

// The tests need no event loop and pass their times in as numbers, so no application object is
// made.
QTEST_APPLESS_MAIN(TestCoreTrojan)
#include "tst_core_trojan.moc"
