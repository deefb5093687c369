/*
 * Measures nodes against real TLS servers on loopback addresses and checks what the page makes of
 * the results. Nodes enter the bloc through an event, the page starts its probe, and the figures
 * are read back from the list model as text, colour, fastest mark and accessible name. The bloc,
 * overlay and page belong to the window that init() builds, and the probe gets its certificates
 * and pace there, before any node can start a round. The servers listen on port 443 of several
 * 127.0.0.x addresses, so the machine must allow both. Two tests leave this path: one drives a
 * probe of its own, the other plants figures in the model.
 */
#include "TestSupport.h"
#include "desktop/MessageOverlay.h"
#include "fixtures/TestCa.h"
#include "fixtures/TestHttpServer.h"
#include "i18n/AppLocale.h"
#include "i18n/S.h"
#include "net/LatencyProbe.h"
#include "state/NodeBloc.h"
#include "ui/NodeListModel.h"
#include "ui/NodelistPage.h"
#include "ui/Theme.h"

#include <QAccessible>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>

#include <memory>

using namespace std::chrono_literals;

namespace
{
    // The name in both authorities' certificates and the one a node asks for by default; a node
    // given another name must fail the handshake.
    const QString hostName = QStringLiteral("node.test");

    // Port 443 is the default because tlsServer() listens there; the address alone tells one
    // server from another.
    NodeModel node(const QString& ip, const QString& city, const QString& host = hostName, int port = 443)
    {
        return NodeModel{ip, host, "secret", port, QStringLiteral("测试"), city};
    }

    void settle()
    {
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }

    QString figure(const QAbstractItemModel* model, int row)
    {
        return model->index(row, 0).data(NodeListModel::LatencyTextRole).toString();
    }

    // What a screen reader hears for a row: the cell's accessible name.
    QString spokenRow(QListView* view, int row)
    {
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        // Each step may give null, for the list, its table interface or the cell. The fallback
        // text then turns a missing interface into a readable mismatch instead of a crash.
        QAccessibleInterface* cell = list && list->tableInterface() ? list->tableInterface()->cellAt(row, 0) : nullptr;
        return cell ? cell->text(QAccessible::Name) : QStringLiteral("(no cell)");
    }

    // The accessible names announced as changed, as a screen reader would be told them.
    QStringList s_announced;
    // Qt takes a plain function pointer as update handler, with no room for a context, so the
    // names are gathered in a variable outside the class.
    void recordAnnouncement(QAccessibleEvent* event)
    {
        if (event->type() == QAccessible::NameChanged) {
            if (QAccessibleInterface* target = event->accessibleInterface()) {
                // The name is read during the event, so the list keeps what a listener would have
                // heard at that moment.
                s_announced << target->text(QAccessible::Name);
            }
        }
    }

    // A peer that takes the connection and never says a word: the handshake can only time out.
    class SilentServer final : public QTcpServer
    {
    protected:
        void incomingConnection(qintptr descriptor) override
        {
            // The socket is a child of the server and stays open until the server goes. It is
            // never read from or written to, so the client sees a connection but no answer to its
            // handshake.
            auto* socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        }
    };
}

class TestNodeLatency : public QObject
{
    Q_OBJECT

private:
    // Holds the certificate and key files of both authorities for the whole run; the directory is
    // removed when the test object is destroyed.
    QTemporaryDir m_certs;
    std::optional<TestCa> m_ca;
    // An authority that the probe is never told about.
    std::optional<TestCa> m_strangerCa;
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<QWidget> m_window;
    // Owned by m_window through Qt's parent relation, as is the page, so both pointers are valid
    // only between init() and cleanup().
    NodeBloc* m_bloc = nullptr;
    NodelistPage* m_page = nullptr;

    // The test's own authority, as PEM.
    QByteArray trusting() const
    {
        QFile file(m_ca->caCertFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Gives a running server, or null after a warning when it cannot listen, for instance where
    // port 443 may not be bound; callers must check. The handshake delay is what sets the figure:
    // 300 ms yields a result of three hundred and something.
    std::unique_ptr<TestHttpServer> tlsServer(const QString& ip, const TestCa& ca, int handshakeDelayMs)
    {
        auto server
            = std::make_unique<TestHttpServer>(QHostAddress(ip), 443, TestHttpServer::Tls{ca.certFile, ca.keyFile});
        server->setTlsHandshakeDelayMs(handshakeDelayMs);
        if (!server->listen()) {
            qWarning() << server->errorString();
            return nullptr;
        }
        return server;
    }

    const QAbstractItemModel* rows() const { return m_page->listView()->model(); }

    void apply(const NodeEvent& event)
    {
        m_bloc->add(event);
        settle();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Without TLS support each handshake would fail for a reason that has nothing to do with
        // the page. A failure in initTestCase() stops the whole run.
        QVERIFY(QSslSocket::supportsSsl());
        m_ca = TestCa::create(m_certs.filePath("ca"), QStringLiteral("127.0.0.1"), hostName);
        // Made for the same address and host name as the first, so that only the issuer can make
        // the probe refuse it.
        m_strangerCa = TestCa::create(m_certs.filePath("stranger"), QStringLiteral("127.0.0.1"), hostName);
        QVERIFY(m_ca && m_strangerCa);
    }

    void init()
    {
        m_home = std::make_unique<TempHome>();
        S::load(AppLocale("zh"));
        m_window = std::make_unique<QWidget>();
        m_window->resize(600, 500);
        m_bloc = new NodeBloc(m_window.get());
        auto* overlay = new MessageOverlay(m_window.get());
        m_page = new NodelistPage(*m_bloc, *overlay, {}, m_window.get());
        m_page->resize(m_window->size());
        m_page->latencyProbe().setTrustedCertificates(trusting());
        // At most 8 handshakes at once, 800 ms for each, starts 5 ms apart with up to 20 ms of
        // jitter. The 800 ms leave room for the slowest server at 450 ms and still end the silent
        // one well within the tests' waits.
        m_page->latencyProbe().setPace({8, 800ms, 5ms, 20ms});
        m_window->show();
        // The page measures only while it shows, so a window that is not exposed would leave the
        // tests waiting for a round.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        settle();
    }

    void cleanup()
    {
        // Takes the bloc and the page with it while the home still exists, hence before m_home.
        m_window.reset();
        m_home.reset();
    }

    // One list of every kind of server, measured as it arrives: a figure or a word per row in both
    // languages, its colour, the rows in their order, and only the fastest fresh row marked.
    void aListIsMeasuredAsItArrives()
    {
        // One row of the list with its expected look. The city doubles as the row's label in
        // failure messages and as the key for the fastest mark.
        struct Case
        {
            NodeModel node;
            QString zh; // a pattern
            QString en;
            QColor colour;
        };
        // Listening without a port lets the system choose a free one. Once the server is closed
        // nobody listens there, so a connection to that number is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        const quint16 refusingPort = closed.serverPort();
        closed.close();
        SilentServer silent;
        QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.1"))));

        const auto fast = tlsServer("127.0.0.71", *m_ca, 0);
        const auto slow = tlsServer("127.0.0.72", *m_ca, 300);
        const auto slower = tlsServer("127.0.0.73", *m_ca, 450);
        const auto stranger = tlsServer("127.0.0.74", *m_strangerCa, 0);
        QVERIFY(fast && slow && slower && stranger);

        // The rows are not in order of speed: the 300 ms server comes before the fast one, so a
        // page that sorted its list would fail. The patterns leave room for overhead above each
        // delay, such as 450 to 599 ms for the slowest.
        const QList<Case> cases{
            {node("127.0.0.72", "slow"), "^3\\d\\d ms$", "^3\\d\\d ms$", Theme::latencyFair},
            {node("127.0.0.71", "fast"), "^\\d{1,2} ms$", "^\\d{1,2} ms$", Theme::latencyGood},
            {node("127.0.0.73", "slower"), "^(4[5-9]\\d|5\\d\\d) ms$", "^(4[5-9]\\d|5\\d\\d) ms$", Theme::latencyPoor},
            {node("127.0.0.1", "silent", hostName, silent.serverPort()), "^超时$", "^Timeout$", Theme::latencyPoor},
            {node("127.0.0.1", "refusing", hostName, refusingPort), "^失败$", "^Failed$", Theme::latencyPoor},
            {node("127.0.0.74", "untrusted certificate"), "^失败$", "^Failed$", Theme::latencyPoor},
            // The certificate is good, but for another name than the one the handshake asks for.
            {node("127.0.0.71", "other name", QStringLiteral("other.test")), "^失败$", "^Failed$", Theme::latencyPoor},
        };
        QList<NodeModel> nodes;
        for (const Case& c : cases) {
            nodes << c.node;
        }
        // The spy is set before the nodes go in, because adding them is what starts the round.
        QSignalSpy finished(&m_page->latencyProbe(), &LatencyProbe::finished);
        apply(AddNodeEvent{nodes});
        QVERIFY(m_page->latencyProbe().running());
        QCOMPARE(m_page->testButton()->accessibleName(), QStringLiteral("测速中"));
        // Disabled while the round runs, so a second one cannot be started from the button.
        QVERIFY(!m_page->testButton()->isEnabled());
        QVERIFY(finished.wait(5000));
        settle();

        for (const QString& language : {QStringLiteral("zh"), QStringLiteral("en")}) {
            // The results of the one round are read back in each language. The strings are loaded
            // before the event, so that whatever the event refreshes already finds the new ones.
            S::load(AppLocale(language));
            apply(ChangeLanguageEvent{language});
            for (int row = 0; row < cases.size(); ++row) {
                const Case& c = cases.at(row);
                const QString pattern = language == "zh" ? c.zh : c.en;
                QVERIFY2(QRegularExpression(pattern).match(figure(rows(), row)).hasMatch(),
                    qPrintable(QStringLiteral("%1 (%2): %3").arg(c.node.city, language, figure(rows(), row))));
                QCOMPARE(rows()->index(row, 0).data(NodeListModel::LatencyColorRole).value<QColor>(), c.colour);
                // Rows stay where the list put them; only the fastest is marked.
                QCOMPARE(rows()->index(row, 0).data().toString(), QStringLiteral("测试--") + c.node.city);
                // Rows that timed out or failed have no figure and must not win the mark.
                QCOMPARE(rows()->index(row, 0).data(NodeListModel::FastestRole).toBool(), c.node.city == "fast");
                // The row's accessible name says what the row shows, in words.
                QString spoken = QStringLiteral("测试--") + c.node.city + ", " + figure(rows(), row);
                // The unit is spoken in full. For the fast row at 7 ms, the zh name is "测试--fast,
                // 7 毫秒, 最快" and the en name is "测试--fast, 7 milliseconds, fastest". Rows without "
                // ms", such as a timeout, are left as they are.
                spoken.replace(" ms", language == "zh" ? " 毫秒" : " milliseconds");
                if (c.node.city == "fast") {
                    spoken += language == "zh" ? ", 最快" : ", fastest";
                }
                QCOMPARE(spokenRow(m_page->listView(), row), spoken);
            }
        }
        // Written out in full, because the loop builds its expectation from figure() and so could
        // not notice a wrong word there. The language is still English from the last pass.
        QCOMPARE(spokenRow(m_page->listView(), 3), QStringLiteral("测试--silent, Timeout"));
        QCOMPARE(spokenRow(m_page->listView(), 4), QStringLiteral("测试--refusing, Failed"));
        QVERIFY(m_page->testButton()->isEnabled());
        QCOMPARE(m_page->testButton()->accessibleName(), QStringLiteral("Test"));
        QVERIFY(!m_page->latencyCaption()->accessibleName().isEmpty());
    }

    // Each figure is announced as it comes: the row's accessible name changed, with the event a
    // screen reader listens for. Accessibility is live only on a platform with its bridge running
    // (tst_nodelatency_atspi runs this under X with the accessibility bus); offscreen it skips.
    void aFigureIsAnnouncedToScreenReaders()
    {
        if (qEnvironmentVariableIsEmpty("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")) {
            QSKIP("accessibility is not active here; tst_nodelatency_atspi runs this with the AT-SPI bus");
        }
        // Qt turns it on once it has reached the accessibility bus.
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10000);
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        const quint16 refusingPort = closed.serverPort();
        closed.close();
        const auto fast = tlsServer("127.0.0.78", *m_ca, 0);
        QVERIFY(fast);
        // The list outlives a single test, so names from earlier events are dropped first.
        s_announced.clear();
        const QAccessible::UpdateHandler earlier = QAccessible::installUpdateHandler(recordAnnouncement);
        // Puts the earlier handler back however the test ends; a failing QVERIFY returns early and
        // would otherwise leave this one installed.
        const auto detach = qScopeGuard([earlier] { QAccessible::installUpdateHandler(earlier); });
        QSignalSpy finished(&m_page->latencyProbe(), &LatencyProbe::finished);
        apply(AddNodeEvent{{node("127.0.0.78", "fast"), node("127.0.0.1", "refusing", hostName, refusingPort)}});
        QVERIFY(finished.wait(5000));
        settle();
        // The fast figure is not known beforehand, so the announcement is compared with what the
        // row says now. The refused row has a fixed text.
        QVERIFY2(s_announced.contains(spokenRow(m_page->listView(), 0)), qPrintable(s_announced.join(" | ")));
        QVERIFY2(s_announced.contains(QStringLiteral("测试--refusing, 失败")), qPrintable(s_announced.join(" | ")));
    }

    // However many nodes, never more than the limit in flight at once, and the limit is reached;
    // starts keep at least the gap between them.
    void fewAtATime_data()
    {
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<int>("jitterMs");
        QTest::newRow("no gap") << 0 << 0;
        QTest::newRow("gap and jitter") << 5 << 20;
    }

    void fewAtATime()
    {
        QFETCH(int, gapMs);
        QFETCH(int, jitterMs);
        // The delay keeps early handshakes open while later ones start. At the bare 5 ms gap eight
        // starts take about 35 ms, so the limit of 8 can be reached within 150 ms.
        const auto server = tlsServer("127.0.0.75", *m_ca, 150);
        QVERIFY(server);
        // A probe without a page, so the test sets limit, gap and jitter itself and hears each
        // start.
        LatencyProbe probe({8, 3s, std::chrono::milliseconds(gapMs), std::chrono::milliseconds(jitterMs)}, trusting());
        QList<NodeModel> nodes;
        for (int i = 0; i < 30; ++i) {
            nodes << node("127.0.0.75", QString::number(i));
        }
        int most = 0;
        QList<qint64> starts;
        QElapsedTimer clock;
        clock.start();
        connect(&probe, &LatencyProbe::started, this, [&](int) {
            // Sampled at each start, since that is when the number in flight grows.
            most = std::max(most, probe.inFlight());
            starts << clock.nsecsElapsed();
        });
        QList<int> measured;
        connect(&probe, &LatencyProbe::measured, this, [&](int row, const Latency& latency) {
            // Inside the lambda a failed comparison returns from the lambda only. It is still
            // recorded as a failure, and the row is then missing from the count below.
            QCOMPARE(latency.outcome, Latency::Outcome::Measured);
            measured << row;
        });
        QSignalSpy finished(&probe, &LatencyProbe::finished);
        probe.measure(nodes);
        QVERIFY(finished.wait(10000));
        // Equal, not just at most: a probe that worked one by one would keep the limit but fail
        // here.
        QCOMPARE(most, 8);
        QCOMPARE(measured.size(), 30);
        // One connection per node, with no retries and no node left out.
        QCOMPARE(server->connectionCount(), 30);
        for (int i = 1; i < starts.size(); ++i) {
            // In nanoseconds, with half a millisecond of slack: a gap of 5 ms asks for at least
            // 4,500,000 ns. With no gap the bound is negative and holds for any pair.
            QVERIFY2(starts.at(i) - starts.at(i - 1) >= qint64(gapMs) * 1000000 - 500000,
                qPrintable(QStringLiteral("start %1 came %2 ns after the one before")
                               .arg(i)
                               .arg(starts.at(i) - starts.at(i - 1))));
        }
    }

    // What a figure says as it ages and while a tunnel is up: the age, greyed, never the fastest.
    void staleFiguresShowTheirAge_data()
    {
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("zh");
        QTest::addColumn<QString>("en");
        QTest::addColumn<bool>("stale");
        QTest::newRow("fresh") << 30 << false << "86 ms"
                               << "86 ms" << false;
        // Same age as the row before: the tunnel alone makes the figure stale, and 30 seconds
        // reads as under a minute.
        QTest::newRow("fresh, then a tunnel") << 30 << true << "86 ms · 不到 1 分钟前"
                                              << "86 ms · under 1 min ago" << true;
        // 590 seconds still count as fresh and the 720 of the next row do not, so the limit lies
        // between them.
        QTest::newRow("just under the limit") << 9 * 60 + 50 << false << "86 ms"
                                              << "86 ms" << false;
        QTest::newRow("past the limit") << 12 * 60 << false << "86 ms · 12 分钟前"
                                        << "86 ms · 12 min ago" << true;
        // 7260 seconds are 2 hours and 1 minute; the age is rounded down to whole hours.
        QTest::newRow("hours, tunnel up") << 2 * 3600 + 60 << true << "86 ms · 2 小时前"
                                          << "86 ms · 2 h ago" << true;
    }

    void staleFiguresShowTheirAge()
    {
        QFETCH(int, ageSeconds);
        QFETCH(bool, connected);
        QFETCH(QString, zh);
        QFETCH(QString, en);
        QFETCH(bool, stale);
        apply(AddNodeEvent{{node("127.0.0.9", "a"), node("127.0.0.9", "b")}});
        // Adding the nodes has started a round; it is ended so that its results cannot overwrite
        // the figures planted below.
        m_page->latencyProbe().cancel();
        auto* model = qobject_cast<NodeListModel*>(m_page->listView()->model());
        QVERIFY(model);
        // The age is made by dating the figure back, so the test need not wait for it to grow old.
        const auto at = Latency::Clock::now() - std::chrono::seconds(ageSeconds);
        model->setLatency(0, {Latency::Outcome::Measured, 86, at});
        // A slower second row, so that the first has something to be fastest against.
        model->setLatency(1, {Latency::Outcome::Measured, 120, at});
        apply(UpdateConnectStatusEvent{connected});

        QCOMPARE(figure(rows(), 0), zh);
        // Only the strings are reloaded, without a language event: the text has to be put together
        // each time it is read.
        S::load(AppLocale("en"));
        QCOMPARE(figure(rows(), 0), en);
        QCOMPARE(rows()->index(0, 0).data(NodeListModel::FastestRole).toBool(), !stale);
        QCOMPARE(rows()->index(0, 0).data(NodeListModel::LatencyColorRole).value<QColor>(),
            stale ? Theme::latencyStale : Theme::latencyGood);
        // While connected nothing is measured again: the test would go through the tunnel.
        QCOMPARE(m_page->testButton()->isEnabled(), !connected);
        // Called directly, past the disabled button, so the method itself must refuse while
        // connected.
        m_page->testLatency();
        QCOMPARE(m_page->latencyProbe().running(), !connected);
    }

    // A tunnel that comes up ends the round at once; the list is measured when it goes down again.
    void aTunnelStopsTheRound()
    {
        // A handshake of 300 ms keeps the round open until the status event arrives.
        const auto slow = tlsServer("127.0.0.76", *m_ca, 300);
        QVERIFY(slow);
        apply(AddNodeEvent{{node("127.0.0.76", "a"), node("127.0.0.76", "b")}});
        QVERIFY(m_page->latencyProbe().running());
        apply(UpdateConnectStatusEvent{true});
        QVERIFY(!m_page->latencyProbe().running());
        // Longer than the 300 ms handshake, so a result that slipped through the cancelled round
        // would have arrived by now and filled the figure.
        QTest::qWait(450);
        QCOMPARE(figure(rows(), 0), QString());
        QVERIFY(!m_page->testButton()->isEnabled());
        QCOMPARE(m_page->testButton()->toolTip(), S::current().latencyPausedWhileConnected());

        QSignalSpy finished(&m_page->latencyProbe(), &LatencyProbe::finished);
        // No click is needed: the disconnect alone must start the new round, and both rows get
        // their figures from it.
        apply(UpdateConnectStatusEvent{false});
        QVERIFY(finished.wait(3000));
        QVERIFY(figure(rows(), 0).endsWith(" ms"));
        QVERIFY(figure(rows(), 1).endsWith(" ms"));
    }

    // A page that does not show (under another page, or a hidden window) measures only once it does.
    void aHiddenPageWaitsUntilShown()
    {
        const auto fast = tlsServer("127.0.0.77", *m_ca, 0);
        QVERIFY(fast);
        // Hidden before the nodes arrive, so the round is due while the page cannot be seen.
        m_window->hide();
        apply(AddNodeEvent{{node("127.0.0.77", "a")}});
        QVERIFY(!m_page->latencyProbe().running());
        QSignalSpy finished(&m_page->latencyProbe(), &LatencyProbe::finished);
        // Showing the window is the only thing that changes here, so it must be what starts the
        // waiting round.
        m_window->show();
        QVERIFY(finished.wait(3000));
        QVERIFY(figure(rows(), 0).endsWith(" ms"));
    }
};

QTEST_MAIN(TestNodeLatency)
#include "tst_nodelatency.moc"
