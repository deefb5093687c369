// A client whose network module is missing (a broken install): the fetch takes the path of any
// failed fetch, the stored list, and a latency round reports each node as failed and ends. This
// executable lies in a directory of its own, where no module is.
#include "TestSupport.h"
#include "desktop/MessageOverlay.h"
#include "net/LatencyProbe.h"
#include "net/NetBackend.h"
#include "net/ServerListFetch.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "storage/DBHelper.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace
{
    // The first test writes these two rows to the table and expects them back in the state; the
    // second hands them straight to the probe, so it expects two outcomes.
    const QList<NodeModel> storedNodes{
        {"198.51.100.1", "stored-1.example", "s1", 443, "美国", "洛杉矶"},
        {"198.51.100.2", "stored-2.example", "s2", 8443, "新加坡", "新加坡"},
    };
}

class TestNoNetworkModule : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Qt Test skips the other tests when this check fails, so neither can pass with a module
        // loaded.
        QVERIFY(!NetBackend::get());
        QCOMPARE(NetBackend::loadError(), QString("the network module vantrel-net.so is not installed"));
    }

    void aFetchFallsBackToTheStoredList()
    {
        TempHome home;
        DBHelper::closeAllForTesting();
        Preferences::instance()->setString(PrefKeys::configDir, home.configDir());
        QVERIFY(awaitTask(DBHelper::replaceAll({DBHelper::toRow(storedNodes[0]), DBHelper::toRow(storedNodes[1])}))
                    .succeeded);
        QWidget window;
        window.resize(800, 600);
        auto* overlay = new MessageOverlay(&window);
        window.show();
        QStringList messages;
        connect(overlay, &MessageOverlay::shown, this, [&messages](MessageOverlay::Kind kind, const QString& text) {
            // Indexed by int(kind), so the order has to follow the enumerators of Kind; index 4
            // gives "busy".
            static const char* names[] = {"toast", "success", "error", "info", "busy"};
            messages << QString("%1:%2").arg(names[int(kind)], text);
        });
        connect(overlay, &MessageOverlay::dismissed, this, [&messages] { messages << "dismiss"; });
        NodeBloc bloc;
        ServerListFetch fetch(bloc, *overlay);

        // The fetch handles the missing module itself: its task ends without an error, and the
        // failure shows only in the messages and the list.
        const auto outcome = awaitTask(fetch.fetch("http://127.0.0.12", "42"));
        QVERIFY2(outcome.done && outcome.succeeded, qPrintable(outcome.error));
        QTRY_COMPARE(messages, QStringList({"busy:正在获取...", "dismiss", "success:网络获取节点失败，正在为您获取内置节点！"}));
        QTRY_COMPARE(bloc.state().nodeModel, storedNodes);
        DBHelper::closeAllForTesting();
    }

    void aLatencyRoundReportsEachNodeAsFailed()
    {
        LatencyProbe probe;
        QList<Latency::Outcome> outcomes;
        // The index is dropped and outcomes are kept in order of arrival, which is enough here
        // because both are expected to be Failed.
        connect(&probe, &LatencyProbe::measured, this,
            [&outcomes](int, const Latency& latency) { outcomes << latency.outcome; });
        QSignalSpy finished(&probe, &LatencyProbe::finished);
        probe.measure(storedNodes);
        // QSignalSpy::wait() sees only signals emitted after it is entered, so the round must end
        // after measure() has returned, even when no request can be made.
        QVERIFY(finished.wait(5000));
        QCOMPARE(outcomes, QList<Latency::Outcome>({Latency::Outcome::Failed, Latency::Outcome::Failed}));
        QVERIFY(!probe.running());
    }
};

QTEST_MAIN(TestNoNetworkModule)
#include "tst_nonetworkmodule.moc"
