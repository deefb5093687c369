/*
 * Checks SystemTray against a recording tray facility, so no real tray is needed. Tests build the
 * menu, pick entries or send tray events, and then compare two records: the facility's calls, in
 * order, and m_log, which holds the stops of the core and the signals the tray emitted. State
 * comes from a NodeBloc fed through apply(), which also runs the event loop, because the store
 * takes its events in there. init() renews the home, strings, store, facility and log before each
 * test function and data row, so nothing carries over.
 */
#include "TestSupport.h"
#include "desktop/WindowController.h"
#include "fixtures/RecordingTrayFacility.h"
#include "i18n/S.h"
#include "settings/Resources.h"
#include "state/NodeBloc.h"
#include "ui/SystemTray.h"

#include <QCoroTimer>
#include <QLocale>
#include <QWidget>

#include <stdexcept>

namespace
{
    // The last two fields come back in the tooltip as "日本-东京".
    const NodeModel tokyo{"10.0.0.1", "10.0.0.1.example", "secret", 443, "日本", "东京"};

    QString icon(bool connected)
    {
        return Resources::path(connected ? "assets/images/tray_icon_original.png" : "assets/images/tray_icon.png");
    }

    // The calls of one rebuild: the icon initialised by the store's flag, the image by the rebuild's.
    QStringList rebuild(bool storeConnected, bool connected, const QString& menu)
    {
        // Six entries, with the menu as the fourth; failingTrayRequestEndsTheRebuild cuts the list
        // there. The menu has five parts either way: with no nodes, a "-" takes the place of the
        // start or close entry.
        return {"destroy", "init " + icon(storeConnected), "image " + icon(connected), "menu [" + menu + "]", "attach",
            "handler"};
    }

    // Runs the loop twice without a real wait, so events posted during the first pass can still be
    // handled in the second. It does not wait for timers, such as the 30 ms of recordedStop().
    void settle()
    {
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }

    // Stands in for the stop of the core: "success", "fail", or "throw" for a stop that fails
    // outright (as with no administrator password stored).
    QCoro::Task<QString> recordedStop(QStringList* log, QString result)
    {
        // A QCoro task runs at once up to its first co_await, so this entry is in the log when the
        // call returns. Tests rely on that by checking for "stop" straight after choose().
        log->append(QStringLiteral("stop"));
        // "hang": a stop that outlasts the exit's limit (sudo or the keyring not answering). It
        // ends at 5 s, the promised limit, plus 1 s of tolerance, whatever the constant says: an
        // exit that waits longer than that sees the stop end first.
        co_await QCoro::sleepFor(
            result == QLatin1String("hang") ? std::chrono::milliseconds(6000) : std::chrono::milliseconds(30));
        // The exception is kept in the task and comes out where the task is awaited, not where the
        // stop was called.
        if (result == QLatin1String("throw")) {
            throw std::runtime_error("no administrator password");
        }
        // Logged for "hang" alone: the other tests compare the whole log and would trip over an
        // extra entry.
        if (result == QLatin1String("hang")) {
            log->append(QStringLiteral("stop ended"));
        }
        co_return result;
    }
}

// The trays are locals of the tests, so they are gone before cleanup() drops the store they were
// given.
class TestSystemTray : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<NodeBloc> m_bloc;
    RecordingTrayFacility m_facility;
    // Stops and signals share one log, so their order can be compared as well as their presence.
    QStringList m_log;
    // Read when the stop is called, not when the tray is made, so a test may still change it after
    // makeTray().
    QString m_stopResult = QStringLiteral("success");

    // Only wires the tray to the log. The tests call _buildTray() themselves, because its flag and
    // its timing are what they vary.
    std::unique_ptr<SystemTray> makeTray()
    {
        auto tray
            = std::make_unique<SystemTray>(m_facility, *m_bloc, [this] { return recordedStop(&m_log, m_stopResult); });
        connect(tray.get(), &SystemTray::launchRequested, this, [this] { m_log << QStringLiteral("start"); });
        connect(tray.get(), &SystemTray::settingsRequested, this, [this] { m_log << QStringLiteral("settings"); });
        // The two texts are this fixture's own way of writing down the flag.
        connect(tray.get(), &SystemTray::closeFinished, this, [this](bool stopped) {
            m_log << (stopped ? QStringLiteral("代理已关闭") : QStringLiteral("代理关闭失败"));
        });
        connect(tray.get(), &SystemTray::exitRequested, this,
            [this](int code) { m_log << QStringLiteral("exit %1").arg(code); });
        return tray;
    }

    // Adds the events in the given order and settles once at the end, so the state holds all of
    // them on return.
    void apply(std::initializer_list<NodeEvent> events)
    {
        for (const NodeEvent& event : events) {
            m_bloc->add(event);
        }
        settle();
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        // The strings are shared by the whole process. Without the reset and the load of Chinese,
        // a test would start in the language the one before it left behind.
        S::resetForTesting();
        S::load(QLocale(QLocale::Chinese, QLocale::China));
        m_bloc = std::make_unique<NodeBloc>();
        m_facility = RecordingTrayFacility();
        m_log.clear();
        m_stopResult = QStringLiteral("success");
    }

    void cleanup()
    {
        // Taken down in the reverse order of init(): the store goes before the home it was made
        // in.
        m_bloc.reset();
        m_home.reset();
        S::resetForTesting();
    }

    void applicationStart()
    {
        auto tray = makeTray();
        tray->_initSystemTray();
        tray->_buildTray(m_bloc->state().connectStatus);
        // The start makes seven calls: one "init" from _initSystemTray(), then the six of a full
        // rebuild, which destroys the icon and initialises it again.
        QCOMPARE(m_facility.calls(), QStringList{"init " + icon(false)} + rebuild(false, false, "-|-|设置|-|退出程序"));
        QCOMPARE(m_log, QStringList());
    }

    void rebuildMenu_data()
    {
        // storeConnected and connected vary separately. The first may show only in the icon of
        // "init"; the second decides the image and the label, so "tunnel up" offers "关闭" although
        // the store still says false.
        QTest::addColumn<bool>("withNodes");
        QTest::addColumn<bool>("storeConnected");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("menu");
        QTest::newRow("empty list, connected") << false << true << true << "zh"
                                               << "-|-|设置|-|退出程序";
        QTest::newRow("empty list, english") << false << false << false << "en"
                                             << "-|-|setting|-|exit";
        QTest::newRow("nodes, not connected") << true << false << false << "zh"
                                              << "启动|-|设置|-|退出程序";
        QTest::newRow("tunnel up") << true << false << true << "zh"
                                   << "关闭|-|设置|-|退出程序";
        QTest::newRow("tunnel lost") << true << true << false << "zh"
                                     << "启动|-|设置|-|退出程序";
        QTest::newRow("tunnel up, english") << true << true << true << "en"
                                            << "close|-|setting|-|exit";
    }
    void rebuildMenu()
    {
        QFETCH(bool, withNodes);
        QFETCH(bool, storeConnected);
        QFETCH(bool, connected);
        QFETCH(QString, language);
        QFETCH(QString, menu);
        apply({AddNodeEvent{withNodes ? QList{tokyo} : QList<NodeModel>{}}, UpdateConnectStatusEvent{storeConnected}});
        S::load(QLocale(language));
        auto tray = makeTray();
        tray->_buildTray(connected);
        QCOMPARE(m_facility.calls(), rebuild(storeConnected, connected, menu));
    }

    void languageChangeWaitsForTheNextRebuild()
    {
        apply({AddNodeEvent{{tokyo}}});
        auto tray = makeTray();
        tray->_buildTray(false);
        // Only the strings change here. The menu already built keeps its labels, so "setting" is
        // not found until the next _buildTray().
        S::load(QLocale(QLocale::English));
        QVERIFY(m_facility.choose("设置"));
        QVERIFY(!m_facility.choose("setting"));
        tray->_buildTray(false);
        QVERIFY(m_facility.choose("setting"));
    }

    void launchStartsTheCore()
    {
        apply({AddNodeEvent{{tokyo}}});
        auto tray = makeTray();
        tray->_buildTray(false);
        // Clears the recorded calls but not the menu, as the entry can still be chosen on the next
        // line.
        m_facility.clear();
        QVERIFY(m_facility.choose("启动"));
        settle();
        // The tunnel monitor rebuilds and notifies later; the menu itself does neither.
        QCOMPARE(m_log, QStringList{"start"});
        QCOMPARE(m_facility.calls(), QStringList());
    }

    void closeStopsTheCore_data()
    {
        // "fail" is a result the stop returns and "throw" an exception out of it; both must end in
        // closeFinished(false).
        QTest::addColumn<QString>("stopResult");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("stop succeeds") << "success" << true;
        QTest::newRow("stop fails") << "fail" << false;
        QTest::newRow("stop fails outright") << "throw" << false;
    }
    void closeStopsTheCore()
    {
        QFETCH(QString, stopResult);
        QFETCH(bool, stopped);
        apply({AddNodeEvent{{tokyo}}, UpdateConnectedNodeEvent{tokyo}, UpdateConnectStatusEvent{true}});
        auto tray = makeTray();
        tray->_buildTray(true);
        m_facility.clear();
        m_stopResult = stopResult;
        // The entry keeps the flag of its rebuild, whatever the store says now.
        apply({UpdateConnectStatusEvent{false}});
        apply({UpdateConnectStatusEvent{true}});

        QVERIFY(m_facility.choose("关闭"));
        QCOMPARE(m_log, QStringList{"stop"});
        // The second entry comes when the 30 ms stop has ended; the settle() after it lets the
        // store's change arrive too.
        QTRY_COMPARE(m_log.size(), 2);
        settle();
        if (stopped) {
            QCOMPARE(m_log, (QStringList{"stop", "代理已关闭"}));
            // The store learns of the stop on the loop, after this rebuild has read it.
            QCOMPARE(m_facility.calls(), rebuild(true, false, "启动|-|设置|-|退出程序"));
            QCOMPARE(m_bloc->state().connectStatus, false);
        } else {
            QCOMPARE(m_log, (QStringList{"stop", "代理关闭失败"}));
            // A failed stop leaves tray and store as they were, so the menu still offers "关闭".
            QCOMPARE(m_facility.calls(), QStringList());
            QCOMPARE(m_bloc->state().connectStatus, true);
        }
        QCOMPARE(m_bloc->state().connectedNode, tokyo);
    }

    void onlyAClickPopsTheMenuUp()
    {
        auto tray = makeTray();
        tray->_buildTray(false);
        m_facility.clear();
        // The empty name is included, so a handler that pops up on anything but "click" fails
        // here.
        for (const char* event : {"right-click", "double-click", "middle-click", "unknown", ""}) {
            m_facility.sendEvent(event);
        }
        QCOMPARE(m_facility.calls(), QStringList());
        m_facility.sendEvent("click");
        QCOMPARE(m_facility.calls(), QStringList{"popup"});
        QCOMPARE(m_log, QStringList());
    }

    void newestTrayTakesTheEventsAndChoices()
    {
        apply({AddNodeEvent{{tokyo}}});
        auto first = makeTray();
        // Built as connected, unlike the second tray, so the label alone tells whose menu the
        // facility holds.
        first->_buildTray(true);
        auto second = makeTray();
        second->_buildTray(false);
        QVERIFY(!m_facility.choose("关闭"));
        QVERIFY(m_facility.choose("启动"));
        QCOMPARE(m_log, QStringList{"start"});
        // The older tray's handler was replaced: a click after it is gone still pops the menu up.
        first.reset();
        m_facility.clear();
        m_facility.sendEvent("click");
        QCOMPARE(m_facility.calls(), QStringList{"popup"});
    }

    void settingOpensTheSettings()
    {
        auto tray = makeTray();
        tray->_buildTray(false);
        QVERIFY(m_facility.choose("设置"));
        // Chosen twice: an entry stays usable after its first choice.
        QVERIFY(m_facility.choose("设置"));
        QCOMPARE(m_log, (QStringList{"settings", "settings"}));
    }

    void settingShowsAHiddenWindowAndPushesTheRoute_data()
    {
        QTest::addColumn<bool>("minimised");
        QTest::newRow("hidden") << false;
        QTest::newRow("minimised") << true;
    }
    void settingShowsAHiddenWindowAndPushesTheRoute()
    {
        QFETCH(bool, minimised);
        QWidget window;
        WindowController controller(&window);
        if (minimised) {
            window.showMinimized();
            QTRY_VERIFY(window.isMinimized());
        }
        // Hiding keeps the minimised state, so in that row the opener has two things to undo.
        window.hide();
        QStringList routes;
        const auto open = SystemTray::settingsOpener(controller, [&](const QString& route) {
            routes << route;
            QVERIFY(window.isVisible()); // the window shows first, then the page opens
        });
        open();
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        // With the window already visible, the route is still pushed again.
        open();
        QCOMPARE(routes, (QStringList{"/main_menu_setting", "/main_menu_setting"}));
    }

    void exitStopsThenEndsWithZero_data()
    {
        QTest::addColumn<QString>("stopResult");
        QTest::newRow("password stored, stop succeeds") << "success";
        QTest::newRow("password stored, no core to stop") << "fail";
        QTest::newRow("no password stored") << "throw";
    }
    void exitStopsThenEndsWithZero()
    {
        QFETCH(QString, stopResult);
        m_stopResult = stopResult;
        auto tray = makeTray();
        tray->_buildTray(false);
        QVERIFY(m_facility.choose("退出程序"));
        // "exit 0" must not be there yet: the exit waits for the stop. How the stop ends does not
        // change the code in these rows.
        QCOMPARE(m_log, QStringList{"stop"});
        QTRY_COMPARE(m_log, (QStringList{"stop", "exit 0"}));
    }

    // The exit never waits for a stop without end: after the limit it ends anyway, saying so.
    void exitIsBoundedInTime()
    {
        m_stopResult = QStringLiteral("hang");
        PrintCapture prints;
        auto tray = makeTray();
        tray->_buildTray(false);
        QVERIFY(m_facility.choose("退出程序"));
        // The exit comes at the limit, before the stop itself ends.
        QTRY_VERIFY_WITH_TIMEOUT(m_log.contains("exit 3"), 10000);
        // A tray that waited past 6 s would log "stop ended" second and fail here.
        QCOMPARE(m_log.mid(0, 2), (QStringList{"stop", "exit 3"}));
        QCOMPARE(SystemTray::stopUnfinishedExitCode, 3);
        QVERIFY(prints.lines().filter("may still be running").size() == 1);
        // The stop itself is left to end on its own.
        QTRY_COMPARE_WITH_TIMEOUT(m_log.last(), QString("stop ended"), 10000);
    }

    void toolTipShowsTheStateInTheInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<int>("selected");
        QTest::newRow("zh, connected") << "zh" << true << "Vantrel\n已连接: 日本-东京" << 0;
        QTest::newRow("zh, not connected") << "zh" << false << "Vantrel\n未连接" << 0;
        QTest::newRow("en, connected") << "en" << true << "Vantrel\nConnected: 日本-东京" << 0;
        QTest::newRow("en, not connected") << "en" << false << "Vantrel\nNot connected" << 0;
        // Connected to one node, another one selected in the list: the tray names the connected one.
        QTest::newRow("en, connected, another node selected") << "en" << true << "Vantrel\nConnected: 日本-东京" << 1;
    }
    void toolTipShowsTheStateInTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(bool, connected);
        QFETCH(QString, toolTip);
        QFETCH(int, selected);
        const NodeModel osaka{"10.0.0.2", "10.0.0.2.example", "secret", 443, "日本", "大阪"};
        // The language goes to the store by event and to the strings by the load below; the tray
        // needs both to agree.
        apply({AddNodeEvent{{tokyo, osaka}}, UpdateConnectedNodeEvent{tokyo}, UpdateNodeIndexEvent{selected},
            UpdateConnectStatusEvent{connected}, ChangeLanguageEvent{language}});
        S::load(QLocale(language));
        auto tray = makeTray();
        tray->_buildTray(connected);
        QCOMPARE(m_facility.toolTip(), toolTip);

        // Unlike the menu, the tooltip follows a language switch at once.
        const QString other = language == "zh" ? "en" : "zh";
        // Loaded before the event, so the new strings are in place when the store's change renews
        // the tooltip. No rebuild happens in between.
        S::load(QLocale(other));
        apply({ChangeLanguageEvent{other}});
        // The expected text comes from SystemTray itself, so the next check makes sure that it
        // really changed.
        QCOMPARE(m_facility.toolTip(), SystemTray::toolTip(connected, tokyo));
        QVERIFY(m_facility.toolTip() != toolTip);
    }

    void failingTrayRequestEndsTheRebuild()
    {
        auto tray = makeTray();
        m_facility.failNext("menu");
        tray->_buildTray(false);
        const QStringList all = rebuild(false, false, "-|-|设置|-|退出程序");
        // The failed request is itself recorded, so the list ends with "menu"; "attach" and
        // "handler" never follow.
        QCOMPARE(m_facility.calls(), all.mid(0, 4));
        tray->_buildTray(false);
        // The failure hits one request only. The next rebuild starts again from "destroy" and runs
        // through, giving 4 + 6 = 10 calls.
        QCOMPARE(m_facility.calls(), all.mid(0, 4) + all);
    }
};

QTEST_MAIN(TestSystemTray)
#include "tst_systemtray.moc"
