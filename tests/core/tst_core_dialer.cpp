// What a dial tells of the node. Whether the node is lost is learnt from its answers only: a dial
// the core ends itself (an application gone, the connections a network move resets) is not news,
// or a move right after the node came back would say "node lost" again.
#include "Dialer.h"

#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

using namespace vantrel;

namespace
{
    // Runs the loop until the condition holds, for at most the limit.
    template <typename Condition> bool runUntil(asio::io_context& io, Condition condition, int limitMs = 10000)
    {
        for (int waited = 0; waited < limitMs && !condition(); waited += 10) {
            io.run_for(std::chrono::milliseconds(10));
        }
        return condition();
    }
}

class TestCoreDialer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aDialTheCoreEndsSaysNothingOfTheNode_data()
    {
        QTest::addColumn<bool>("handshaking");
        QTest::newRow("ended while connecting") << false;
        QTest::newRow("ended during the TLS handshake") << true;
    }

    void aDialTheCoreEndsSaysNothingOfTheNode()
    {
        QFETCH(bool, handshaking);
        if (geteuid() != 0) {
            QSKIP("the dialer marks its sockets, which needs root");
        }
        asio::io_context io;
        // The node: a listener that accepts and never answers, or whose queue is full, so that
        // its SYNs go unanswered and the connect stays pending.
        asio::ip::tcp::acceptor node(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::vector<asio::ip::tcp::socket> queued;
        if (!handshaking) {
            node.listen(0);
            for (int filler = 0; filler < 4; ++filler) {
                queued.emplace_back(io);
                queued.back().open(asio::ip::tcp::v4());
                queued.back().non_blocking(true);
                // Not Asio's connect: it would wait for the answer that never comes.
                const auto to = node.local_endpoint();
                ::connect(queued.back().native_handle(), to.data(), socklen_t(to.size()));
            }
        }

        Config config;
        config.nodeAddress = "127.0.0.1";
        config.nodePort = node.local_endpoint().port();
        config.password = "secret";
        config.sni = "node.example";
        Dialer dialer(io, config, *parseIp4("127.0.0.1"));
        int reported = 0;
        dialer.setObserver([&reported](std::error_code, std::chrono::steady_clock::time_point) { ++reported; });

        TlsStream stream(io, dialer.tls());
        bool ended = false;
        std::error_code outcome;
        dialer.connectNode(stream, [&](std::error_code error) {
            ended = true;
            outcome = error;
        });
        asio::ip::tcp::socket accepted(io);
        bool taken = false;
        if (handshaking) {
            node.async_accept(accepted, [&taken](std::error_code error) { taken = !error; });
            QVERIFY(runUntil(io, [&taken] { return taken; }));
            // Until the ClientHello has arrived; the node says nothing.
            bool hello = false;
            accepted.async_wait(asio::socket_base::wait_read, [&hello](std::error_code error) { hello = !error; });
            QVERIFY(runUntil(io, [&hello] { return hello; }));
        } else {
            io.run_for(std::chrono::milliseconds(300));
        }
        QVERIFY2(!ended, "the dial ended before the core closed it");

        stream.close();
        QVERIFY(runUntil(io, [&ended] { return ended; }));
        QVERIFY(outcome);
        QCOMPARE(reported, 0);
    }
};

QTEST_APPLESS_MAIN(TestCoreDialer)
#include "tst_core_dialer.moc"
