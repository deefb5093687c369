/*
 * Drives TunnelMonitor with scripted route answers and checks what the polls leave behind:
 * notifications, tray signals, printed numbers, messenger calls and the state of a NodeBloc.
 * init() sets up the shims and redirects notifications into m_notifications, from where bodies()
 * hands their texts to the tests. A test first scripts the routes, then connects its signals and
 * spies, and then calls start(), so nothing emitted can be missed. The end is awaited through the
 * finished signal, and state that may settle later is read with the QTRY macros.
 */
#include "TestSupport.h"
#include "desktop/Notifications.h"
#include "fixtures/RecordingMessenger.h"
#include "fixtures/Shims.h"
#include "proxy/TunnelMonitor.h"
#include "state/NodeBloc.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace
{
    // Route answers that the tests script: one leaves through eth0, one through utun0, and one
    // stands for a query that fails, which is notified with a different text from a tunnel that is
    // not up yet.
    const QString down = QStringLiteral("1.0.0.0 via 192.0.2.1 dev eth0 src 192.0.2.10 uid 0");
    const QString up = QStringLiteral("1.0.0.0 dev utun0 src 198.18.0.1 uid 0");
    const QString fail = QStringLiteral("!RTNETLINK answers: Network is unreachable");
    const NodeModel node{"203.0.113.1", "a.example", "pa", 443, "日本", "东京"};
}

class TestTunnelMonitor : public QObject
{
    Q_OBJECT

private:
    // Made anew before each test function and data row, so the query counts read from it start at
    // zero and can be compared with the polls of one run.
    std::unique_ptr<ShimEnvironment> m_shims;
    // Kept in the order of posting, because the tests compare the texts as a sequence and look at
    // the last one for the outcome.
    QList<Notification> m_notifications;

    QStringList bodies() const
    {
        QStringList out;
        for (const Notification& n : m_notifications) {
            out << n.body;
        }
        return out;
    }

private Q_SLOTS:
    void init()
    {
        m_shims = std::make_unique<ShimEnvironment>();
        m_notifications.clear();
        // The lambda holds this and adds to m_notifications, so cleanup() has to take it out
        // again.
        Notifications::setPosterForTesting([this](const Notification& n) { m_notifications << n; });
    }
    void cleanup()
    {
        Notifications::setPosterForTesting(nullptr);
        m_shims.reset();
    }

    // The column polls is the number of the poll whose answer ends the run, and expectedBodies has
    // one text for each poll up to it. With down, down, up that is 3 polls and the texts notYet,
    // notYet, ok.
    void pollsUntilUpOrElevenTimes_data()
    {
        QTest::addColumn<QStringList>("routes");
        QTest::addColumn<int>("polls");
        QTest::addColumn<QStringList>("expectedBodies");
        QTest::addColumn<bool>("connected");

        const QString ok = "代理已启动";
        const QString notYet = "代理启动失败";
        const QString error = "代理关闭失败";
        // Ten unsuccessful polls leave the decision to the eleventh, the last one: appending up
        // makes a list of 11 answers in which only the final one connects.
        QStringList tenDown;
        QStringList tenNotYet;
        for (int i = 0; i < 10; ++i) {
            tenDown << down;
            tenNotYet << notYet;
        }
        QTest::newRow("up at the first poll") << QStringList{up} << 1 << QStringList{ok} << true;
        QTest::newRow("up at the third poll")
            << QStringList{down, down, up} << 3 << QStringList{notYet, notYet, ok} << true;
        // One route has to serve eleven polls: the row relies on the shim repeating its last
        // answer once the list is used up.
        QTest::newRow("never up") << QStringList{down} << 11 << (tenNotYet + QStringList{notYet}) << false;
        QTest::newRow("up only at the eleventh")
            << (tenDown + QStringList{up}) << 11 << (tenNotYet + QStringList{ok}) << true;
        // The match is on "utun" anywhere in the device name, so vpn-utun12 counts as up, while
        // tun0 in the next row lacks the u and polls to the end.
        QTest::newRow("utun inside a longer name")
            << QStringList{"1.0.0.0 dev vpn-utun12 src 198.18.0.1 uid 0"} << 1 << QStringList{ok} << true;
        QTest::newRow("tun alone is not utun")
            << QStringList{"1.0.0.0 dev tun0 src 198.18.0.1 uid 0"} << 11 << (tenNotYet + QStringList{notYet}) << false;
        QStringList elevenErrors;
        for (int i = 0; i < 11; ++i) {
            elevenErrors << error;
        }
        // A failing query does not stop the polling: all eleven polls are made, each with the
        // error text.
        QTest::newRow("route query always fails") << QStringList{fail} << 11 << elevenErrors << false;
    }
    void pollsUntilUpOrElevenTimes()
    {
        QFETCH(QStringList, routes);
        QFETCH(int, polls);
        QFETCH(QStringList, expectedBodies);
        QFETCH(bool, connected);
        m_shims->setRoutes(routes);

        NodeBloc bloc;
        RecordingMessenger messenger;
        QList<bool> trays;
        PrintCapture printed;
        QList<NodeEvent> events;
        // Made without a parent and never deleted here, because the monitor deletes itself when
        // done; guard below turns null at that moment.
        auto* monitor = new TunnelMonitor(bloc, messenger, linuxCommands, node, 300ms);
        connect(monitor, &TunnelMonitor::trayStateChanged, this, [&](bool c) { trays << c; });
        QSignalSpy finished(monitor, &TunnelMonitor::finished);
        QPointer<TunnelMonitor> guard(monitor);
        monitor->start();
        // Eleven polls 300 ms apart take about 3.3 s, so ten seconds leave room for a slow
        // machine.
        QVERIFY(finished.wait(10000));
        QTRY_VERIFY(!guard); // it deletes itself once done
        QTest::qWait(150); // no poll after the end

        // Polls may overlap where the route query takes longer than a period (a busy machine): the
        // query that finds the tunnel is still the polls-th, but later ones may have begun before its
        // answer, and answers that come after it are not handled. Without the tunnel every answer is.
        const int made = m_shims->count("ip route get 1");
        // For the row that is up at the third poll, made may be anything from 3 to lastPoll;
        // without a tunnel it must be exactly 11.
        if (connected) {
            QVERIFY2(made >= polls && made <= TunnelMonitor::lastPoll, qPrintable(QString::number(made)));
        } else {
            QCOMPARE(made, polls);
        }
        const QStringList handled = bodies();
        // When a late answer is dropped, fewer texts arrive than polls were made. For the
        // third-poll row, handled may be notYet, ok: the last text is compared with ok, and the
        // one before it with the start of the expected list.
        if (connected) {
            QVERIFY2(!handled.isEmpty() && handled.size() <= polls, qPrintable(handled.join(',')));
            QCOMPARE(handled.last(), expectedBodies.last());
            QCOMPARE(handled.mid(0, handled.size() - 1), expectedBodies.mid(0, handled.size() - 1));
        } else {
            QCOMPARE(handled, expectedBodies);
        }
        // The numbers are printed per query made, not per answer handled, so the list is built
        // from made and not from polls. On success one more line follows them.
        QStringList expectedPrints;
        for (int i = 1; i <= made; ++i) {
            expectedPrints << QString::number(i);
        }
        if (connected) {
            expectedPrints << "代理已开启";
        }
        QCOMPARE(printed.lines(), expectedPrints);
        // Every handled answer gives one notification and one tray signal, and the last signal
        // carries the outcome.
        QCOMPARE(trays.size(), handled.size());
        QCOMPARE(trays.last(), connected);
        QCOMPARE(messenger.calls(), connected ? QStringList{"toast:已开启"} : QStringList{});
        for (const Notification& n : m_notifications) {
            QCOMPARE(n.title, QString("Vantrel"));
            QVERIFY(n.subtitle.isEmpty());
            QVERIFY(n.silent);
            // The two texts about starting share one identifier, while the text for a failed query
            // has its own.
            QCOMPARE(n.identifier,
                n.body == "代理关闭失败" ? QString("_vantrelCloseNotification") : QString("_vantrelStartNotification"));
        }
        QTRY_COMPARE(bloc.state().connectStatus, connected);
        QCOMPARE(bloc.state().connectedNode, connected ? node : NodeModel{});
    }

    // With a period of 100 ms, the second poll begins long before the first answer, which is held
    // back by 0.6 s. That late "not yet" must add neither a tray signal nor a notification to
    // those of the successful poll.
    void aLateNotYetDoesNotUndoTheUpBranch()
    {
        // The first poll answers "not yet" only after the second has found the tunnel.
        m_shims->setRoutes({"~0.6 " + down, up});
        NodeBloc bloc;
        RecordingMessenger messenger;
        QList<bool> trays;
        auto* monitor = new TunnelMonitor(bloc, messenger, linuxCommands, node, 100ms);
        connect(monitor, &TunnelMonitor::trayStateChanged, this, [&](bool c) { trays << c; });
        QSignalSpy finished(monitor, &TunnelMonitor::finished);
        monitor->start();
        QVERIFY(finished.wait(10000));
        QVERIFY(m_shims->count("ip route get 1") >= 2);
        QCOMPARE(trays, QList<bool>{true});
        QCOMPARE(bodies(), QStringList{"代理已启动"});
        QTRY_VERIFY(bloc.state().connectStatus);
        QTest::qWait(100);
        QVERIFY(bloc.state().connectStatus);
    }

    // Both monitors share one bloc and one messenger and get the same route answer; they differ in
    // node and period. Neither may end the other or report the other's node.
    void monitorsOfTwoStartsAreIndependent()
    {
        m_shims->setRoutes({up});
        NodeBloc bloc;
        RecordingMessenger messenger;
        QList<bool> trays;
        const NodeModel other{"203.0.113.2", "b.example", "pb", 8443, "新加坡", "新加坡"};
        auto* a = new TunnelMonitor(bloc, messenger, linuxCommands, node, 300ms);
        connect(a, &TunnelMonitor::trayStateChanged, this, [&](bool c) { trays << c; });
        auto* b = new TunnelMonitor(bloc, messenger, linuxCommands, other, 250ms);
        connect(b, &TunnelMonitor::trayStateChanged, this, [&](bool c) { trays << c; });
        // Which answer comes last depends on the machine's load: each monitor connects its own node.
        QList<NodeModel> connectedNodes;
        connect(&bloc, &NodeBloc::stateEmitted, this, [&](const NodeState& state) {
            // The same connected state may be emitted more than once, so a repeat of the last node
            // is skipped: node, node, other is recorded as two entries.
            if (state.connectStatus && (connectedNodes.isEmpty() || connectedNodes.last() != state.connectedNode)) {
                connectedNodes << state.connectedNode;
            }
        });
        QSignalSpy fa(a, &TunnelMonitor::finished);
        QSignalSpy fb(b, &TunnelMonitor::finished);
        a->start();
        b->start();
        QVERIFY(fa.wait(5000));
        // The second monitor has the shorter period and may have finished during the wait for the
        // first. wait() sees only new emissions, so the size is looked at first.
        QVERIFY(fb.size() == 1 || fb.wait(5000));
        QCOMPARE(trays, (QList<bool>{true, true}));
        QTRY_COMPARE(connectedNodes.size(), 2);
        QVERIFY(connectedNodes.contains(node));
        QVERIFY(connectedNodes.contains(other));
    }
};

// The class with Q_OBJECT is defined in this source file, so the generated moc code has to be
// included below it.
QTEST_MAIN(TestTunnelMonitor)
#include "tst_tunnelmonitor.moc"
