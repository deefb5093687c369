// The TCP translation table over a long run: ports come back once their connections have ended,
// and a swept flow leaves nothing behind that a later connection on the same ports would find.
#include "Dialer.h"
#include "Nat.h"
#include "TcpRelay.h"

#include <QTest>

#include <asio/read.hpp>

using namespace vantrel;

namespace
{
    Ip4 ip(const char* text)
    {
        return *parseIp4(text);
    }

    Ip4 loopback()
    {
        return ip("127.0.0.1");
    }

    // A loopback port nobody holds right now.
    std::uint16_t freePort()
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        return probe.local_endpoint().port();
    }
}

class TestCoreNat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A port whose connection has ended is swept and handed out again. The table has a single port,
    // so one connection that keeps its port after the end leaves every later one without (after
    // some 55,000 connections with the real range, every new connection would hang).
    void endedConnectionsGiveTheirPortBack_data()
    {
        QTest::addColumn<bool>("blocked");
        QTest::newRow("blocked destination, reset at once") << true;
        QTest::newRow("node unreachable") << false;
    }
    void endedConnectionsGiveTheirPortBack()
    {
        QFETCH(bool, blocked);
        const std::uint16_t port = freePort();
        Config config;
        config.nodeAddress = "127.0.0.1";
        config.nodePort = freePort(); // nobody listens: the node refuses at once
        config.password = "secret";
        config.sni = "node.example";
        if (blocked) {
            Rule everything;
            everything.catchAll = true;
            everything.outbound = Outbound::block;
            config.rules.push_back(everything);
        }
        asio::io_context io;
        Dialer dialer(io, config, loopback());
        SharedNat nat(port, port);
        TcpRelay relay(io, dialer, nat);
        // The application's connections arrive from the virtual peer's port that the table gave
        // them; on loopback the test binds that port itself.
        QVERIFY(!relay.listen(loopback(), loopback()));

        for (std::uint16_t connection = 0; connection < 3; ++connection) {
            const TcpFlow flow{{ip("198.18.0.1"), std::uint16_t(40000 + connection)}, {ip("203.0.113.2"), 443}};
            const std::int64_t now = monotonicSeconds();
            QCOMPARE(nat.outbound(flow, true, now), std::optional(port));

            asio::ip::tcp::socket application(io);
            application.open(asio::ip::tcp::v4());
            application.set_option(asio::socket_base::reuse_address(true));
            application.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
            application.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), relay.port()));
            // The relay ends the connection; the application sees the end.
            std::array<char, 16> buffer{};
            std::error_code ended;
            bool done = false;
            asio::async_read(application, asio::buffer(buffer), [&](std::error_code ec, std::size_t) {
                ended = ec;
                done = true;
            });
            for (int turn = 0; turn < 1000 && !done; ++turn) {
                io.run_for(std::chrono::milliseconds(10));
            }
            QVERIFY(done);
            QVERIFY(ended);
            // A reset, so that no TIME_WAIT keeps the port from the next connection.
            application.set_option(asio::socket_base::linger(true, 0));
            application.close();

            // Past the idle limit the ended connection's port is free again.
            nat.sweep(now + 1000, 120);
            QVERIFY(!nat.inbound(port, now + 1000));
        }
    }

    // A swept flow leaves no reverse entry: an application that reconnects from the same source
    // port after the idle limit gets a port of its own again, and replies find their way back.
    void aSweptFlowOpensAgain()
    {
        TcpNat nat(10000, 10002);
        const TcpFlow flow{{ip("198.18.0.1"), 40000}, {ip("203.0.113.2"), 80}};
        QCOMPARE(nat.outbound(flow, true, 0), std::optional<std::uint16_t>(10000));
        nat.sweep(200, 60);
        QCOMPARE(nat.size(), std::size_t(0));
        // A segment of the old connection, not an opening one: nothing.
        QCOMPARE(nat.outbound(flow, false, 200), std::nullopt);

        const auto port = nat.outbound(flow, true, 200);
        QVERIFY(port);
        QVERIFY(nat.inbound(*port, 200));
        QCOMPARE(*nat.inbound(*port, 200), flow);
        QCOMPARE(nat.outbound(flow, false, 201), port);
        QCOMPARE(nat.size(), std::size_t(1));
    }
};

QTEST_APPLESS_MAIN(TestCoreNat)
#include "tst_core_nat.moc"
