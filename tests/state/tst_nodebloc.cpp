/*
 * Tests how NodeBloc turns queued events into NodeState values, and how NodeModel and NodeState
 * behave as values. The event tests add events to a bloc, let the event loop run through settle(),
 * then compare what stateEmitted delivered with the final state, the observer's calls, the printed
 * lines or the saved locale. An added event changes nothing until the loop turns, so a check
 * placed before settle() still sees the old state.
 */
#include "TestSupport.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"

#include <QSet>
#include <QSignalSpy>
#include <QTest>

namespace
{
    // The password is built from the address with a fixed "secret-" prefix, so a printed line can
    // be searched for a leak of any test node's password.
    NodeModel node(const QString& ip, int port = 443)
    {
        return NodeModel{ip, ip + ".example", "secret-" + ip, port, "日本", "东京"};
    }

    // Records what the store tells its observer, in order.
    class RecordingObserver final : public BlocObserver
    {
    public:
        QStringList calls;
        void onTransition(const NodeState& current, const NodeEvent& event, const NodeState& next) override
        {
            // Only the locale of each state is recorded, which is enough to tell the states apart
            // in the test that changes nothing but the language.
            calls << QString("transition %1 -> %2 by %3").arg(current.local, next.local, toString(event));
        }
        void onChange(const NodeState& current, const NodeState& next) override
        {
            calls << QString("change %1 -> %2").arg(current.local, next.local);
        }
    };
}

class TestNodeBloc : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;

    // Gives control to the event loop so that queued events are handled; without it a test would
    // compare the state from before its own events.
    void settle() { QTest::qWait(0), QCoreApplication::processEvents(); }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        // Waits for the preferences to be ready, because a ChangeLanguageEvent also saves the
        // locale.
        QVERIFY(awaitTask(SPUtils::init()).value);
        // Removes the observer an earlier test installed, so that it does not go on recording
        // here.
        BlocObserver::install(nullptr);
    }
    // Released here rather than by the assignment in init(), which would construct the new
    // TempHome before destroying the old one.
    void cleanup() { m_home.reset(); }

    void valueEqualityAndHash()
    {
        const NodeModel a = node("1.1.1.1");
        NodeModel b = a;
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        b.city = "大阪";
        QVERIFY(a != b);

        NodeState s1 = NodeState().copyWith(QList<NodeModel>{a});
        NodeState s2 = NodeState().copyWith(QList<NodeModel>{node("1.1.1.1")});
        QCOMPARE(s1, s2);
        QCOMPARE(qHash(s1), qHash(s2));
        QCOMPARE(QSet<NodeState>({s1, s2}).size(), 1);
        // The sixth argument is the connected node. Node a differs from the empty NodeModel that
        // s1 holds there, so one changed field must make the states unequal.
        QVERIFY(s1 != s1.copyWith({}, {}, {}, {}, {}, a));
    }

    void copyWithReplacesOnlyWhatIsGiven()
    {
        const NodeState initial;
        QCOMPARE(initial.local, QString("zh"));
        QCOMPARE(initial.menuIndex, 0);
        QCOMPARE(initial.connectedNode, NodeModel{});

        const NodeState s
            = initial.copyWith(QList<NodeModel>{node("2.2.2.2")}, 1, 3, QString("en"), true, node("2.2.2.2"));
        // The third argument is nodeIndex. A given 0 counts as a value and replaces the 3, while
        // {} means keep the old one.
        const NodeState t = s.copyWith({}, {}, 0);
        QCOMPARE(t.nodeIndex, 0);
        QCOMPARE(t.menuIndex, 1);
        QCOMPARE(t.local, QString("en"));
        QCOMPARE(t.connectStatus, true);
        QCOMPARE(t.connectedNode, node("2.2.2.2"));
        QCOMPARE(t.nodeModel, s.nodeModel);
    }

    void eventsTakeEffectLaterInArrivalOrder()
    {
        NodeBloc bloc;
        QList<NodeState> emitted;
        connect(&bloc, &NodeBloc::stateEmitted, this, [&](const NodeState& s) { emitted << s; });

        bloc.add(UpdateMenuIndexEvent{1});
        bloc.add(UpdateNodeIndexEvent{2});
        bloc.add(UpdateMenuIndexEvent{0});
        QCOMPARE(bloc.state(), NodeState()); // nothing before the loop turns
        settle();

        QCOMPARE(emitted.size(), 3);
        QCOMPARE(emitted[0].menuIndex, 1);
        QCOMPARE(emitted[1].nodeIndex, 2);
        // The second state builds on the first: menuIndex is still 1 from the event before, not
        // the initial 0.
        QCOMPARE(emitted[1].menuIndex, 1);
        QCOMPARE(emitted[2].menuIndex, 0);
        QCOMPARE(bloc.state(), emitted.last());
    }

    void firstEmissionAlwaysThenEqualStatesDropped()
    {
        auto observer = std::make_shared<RecordingObserver>();
        BlocObserver::install(observer);
        NodeBloc bloc;
        QSignalSpy spy(&bloc, &NodeBloc::stateEmitted);

        bloc.add(ChangeLanguageEvent{"zh"}); // equal to the initial state, still emitted
        settle();
        QCOMPARE(spy.size(), 1);
        QCOMPARE(observer->calls, QStringList({"transition zh -> zh by ChangeLanguageEvent(zh)", "change zh -> zh"}));

        bloc.add(ChangeLanguageEvent{"zh"});
        settle();
        // The state is zh again, so neither the signal nor the observer hears of it: one emission
        // and two recorded calls, as before.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(observer->calls.size(), 2);

        bloc.add(ChangeLanguageEvent{"en"});
        settle();
        QCOMPARE(spy.size(), 2);
        QCOMPARE(
            observer->calls.mid(2), QStringList({"transition zh -> en by ChangeLanguageEvent(en)", "change zh -> en"}));
    }

    void languageIsSavedEvenWhenNothingIsEmitted()
    {
        NodeBloc bloc;
        bloc.add(ChangeLanguageEvent{"en"});
        settle();
        // Overwrites the saved locale without telling the bloc. Its state is already "en", so the
        // next event emits nothing, and reading "en" back proves that the handler saved it all the
        // same.
        Preferences::instance()->setString(PrefKeys::keyLocale, "xx");
        QSignalSpy spy(&bloc, &NodeBloc::stateEmitted);
        bloc.add(ChangeLanguageEvent{"en"});
        settle();
        QCOMPARE(spy.size(), 0);
        QCOMPARE(SPUtils::getLocale(), QString("en"));
    }

    void addNodeKeepsIndexAndPrintsEvenWithoutEmission()
    {
        PrintCapture prints;
        NodeBloc bloc;
        QSignalSpy spy(&bloc, &NodeBloc::stateEmitted);
        const QList<NodeModel> nodes{node("1.1.1.1"), node("2.2.2.2", 8443)};

        // Index 3 is the first emission and the list the second; the repeated list yields an equal
        // state and is dropped, leaving two. The index is not checked against the list, which
        // holds only two nodes.
        bloc.add(UpdateNodeIndexEvent{3});
        bloc.add(AddNodeEvent{nodes});
        bloc.add(AddNodeEvent{nodes}); // equal list: no emission, still printed
        settle();
        QCOMPARE(spy.size(), 2);
        QCOMPARE(bloc.state().nodeModel, nodes);
        QCOMPARE(bloc.state().nodeIndex, 3);

        const QStringList shown = prints.lines().filter(QRegularExpression("^SHOW DATA "));
        QCOMPARE(shown.size(), 2);
        QVERIFY(shown[0].contains("ip: 2.2.2.2") && shown[0].contains("port: 8443"));
        for (const QString& line : prints.lines()) {
            QVERIFY2(!line.contains("secret-"), qPrintable(line)); // node passwords stay out of the console
        }

        // An empty list is a real value that replaces the old nodes, and the index stays at 3 even
        // then.
        bloc.add(AddNodeEvent{{}});
        settle();
        QVERIFY(bloc.state().nodeModel.isEmpty());
        QCOMPARE(bloc.state().nodeIndex, 3);
    }

    void connectedNodeThenStatusAreTwoEmissionsInOrder()
    {
        NodeBloc bloc;
        QList<NodeState> emitted;
        connect(&bloc, &NodeBloc::stateEmitted, this, [&](const NodeState& s) { emitted << s; });
        // The node is stored before the status turns true, so a listener that sees connectStatus
        // true already finds the new node in the same state.
        bloc.add(UpdateConnectedNodeEvent{node("9.9.9.9")});
        bloc.add(NodeEvents::connected);
        settle();
        QCOMPARE(emitted.size(), 2);
        QCOMPARE(emitted[0].connectedNode, node("9.9.9.9"));
        QCOMPARE(emitted[0].connectStatus, false);
        QCOMPARE(emitted[1].connectStatus, true);
    }

    void eventsAddedByAListenerWaitTheirTurn()
    {
        NodeBloc bloc;
        QList<int> menus;
        // When the listener adds 2, the event for 5 is already queued, so 2 goes behind it and the
        // order is 1, 5, 2. Handling it inside the emission would give 1, 2, 5.
        connect(&bloc, &NodeBloc::stateEmitted, this, [&](const NodeState& s) {
            menus << s.menuIndex;
            if (s.menuIndex == 1) {
                bloc.add(UpdateMenuIndexEvent{2});
            }
        });
        bloc.add(UpdateMenuIndexEvent{1});
        bloc.add(UpdateMenuIndexEvent{5});
        settle();
        // A second turn of the loop for the event that was added while the first one ran.
        settle();
        QCOMPARE(menus, QList<int>({1, 5, 2}));
    }
};

// Creates a QCoreApplication without a GUI, which supplies the event loop that settle() needs.
QTEST_GUILESS_MAIN(TestNodeBloc)
#include "tst_nodebloc.moc"
