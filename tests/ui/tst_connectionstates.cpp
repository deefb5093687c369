/*
 * Runs a real bloc, tray and node page against recorders, and checks what they show while the
 * network is blocked or a reconnect is under way. Node, status and language changes go into the
 * bloc through apply(), while the blocked and reconnecting flags are set directly on the tray and
 * page. The outcome is read from the recorded tooltip and menu calls, the button's accessible name
 * and the order of words in m_log. The tray is a local of each test, so it is gone before
 * cleanup() drops the bloc it was built on.
 */
#include "TestSupport.h"
#include "desktop/MessageOverlay.h"
#include "fixtures/RecordingMessenger.h"
#include "fixtures/RecordingTrayFacility.h"
#include "i18n/S.h"
#include "state/NodeBloc.h"
#include "ui/NodelistPage.h"
#include "ui/SystemTray.h"

#include <QCoroTimer>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

namespace
{
    // Stands in for the controller's stop, which opens the machine while it is blocked.
    QCoro::Task<QString> recordedStop(QStringList* log)
    {
        log->append(QStringLiteral("stop"));
        // The pause makes the stop end on a later turn of the event loop, so the close cannot
        // finish inside the menu choice and the test has to poll m_log.
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        co_return QStringLiteral("success");
    }
}

// The states the core adds to "connected": a dead core's block, and a core looking for its node.
class TestConnectionStates : public QObject
{
    Q_OBJECT

private:
    const NodeModel tokyo{"10.0.0.1", "10.0.0.1.example", "secret", 443, "日本", "东京"};
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<NodeBloc> m_bloc;
    RecordingTrayFacility m_facility;
    QStringList m_log;

    std::unique_ptr<SystemTray> makeTray()
    {
        auto tray = std::make_unique<SystemTray>(m_facility, *m_bloc, [this] { return recordedStop(&m_log); });
        // Logged so that a launch set off by mistake would show up as an extra "start" in the
        // exact comparison of m_log.
        connect(tray.get(), &SystemTray::launchRequested, this, [this] { m_log << QStringLiteral("start"); });
        connect(tray.get(), &SystemTray::closeFinished, this,
            [this](bool stopped) { m_log << (stopped ? QStringLiteral("closed") : QStringLiteral("not closed")); });
        return tray;
    }

    void apply(std::initializer_list<NodeEvent> events)
    {
        for (const NodeEvent& event : events) {
            m_bloc->add(event);
        }
        // Gives queued work a turn, so that whatever the events set off through the event loop has
        // run before the caller compares.
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }

    void useLanguage(const QString& language)
    {
        // The language is kept in two places, the bloc's state and the loaded strings, and both
        // must agree. The tests call this before they build the tray.
        apply({ChangeLanguageEvent{language}});
        S::load(QLocale(language));
    }

private Q_SLOTS:
    void init()
    {
        // The home comes first so that the bloc lives entirely within it; cleanup() resets them in
        // the reverse order.
        m_home = std::make_unique<TempHome>();
        S::resetForTesting();
        m_bloc = std::make_unique<NodeBloc>();
        // One fixture object serves all rows, so a new recorder is needed to forget the calls and
        // tooltip of the row before.
        m_facility = RecordingTrayFacility();
        m_log.clear();
    }
    void cleanup()
    {
        m_bloc.reset();
        m_home.reset();
        S::resetForTesting();
    }

    void blockedTrayOffersCloseAsTheWayOut_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("withNodes");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QString>("blockedMenu");
        QTest::addColumn<QString>("openMenu");
        // The first part of each menu string is the one that changes: close while blocked, launch
        // once open, or "-" when there is no node to launch.
        QTest::newRow("zh") << "zh" << true << "Vantrel\n网络已阻断：代理已停止，选择“关闭”恢复网络"
                            << "关闭|-|设置|-|退出程序" << "启动|-|设置|-|退出程序";
        QTest::newRow("en") << "en" << true << "Vantrel\nNetwork blocked: the proxy stopped; choose close to restore it"
                            << "close|-|setting|-|exit" << "launch|-|setting|-|exit";
        // At launch the node list may still be empty: the way out is offered all the same.
        QTest::newRow("zh, no nodes yet") << "zh" << false << "Vantrel\n网络已阻断：代理已停止，选择“关闭”恢复网络"
                                          << "关闭|-|设置|-|退出程序" << "-|-|设置|-|退出程序";
    }
    void blockedTrayOffersCloseAsTheWayOut()
    {
        QFETCH(QString, language);
        QFETCH(bool, withNodes);
        QFETCH(QString, toolTip);
        QFETCH(QString, blockedMenu);
        QFETCH(QString, openMenu);
        if (withNodes) {
            apply({AddNodeEvent{{tokyo}}});
        }
        useLanguage(language);
        auto tray = makeTray();
        tray->_buildTray(false);
        m_facility.clear();

        tray->setBlocked(true);
        QCOMPARE(m_facility.toolTip(), toolTip);
        QVERIFY(m_facility.calls().contains("menu [" + blockedMenu + "]"));
        // A poll that rebuilds the tray keeps the block's look.
        tray->_buildTray(false);
        QCOMPARE(m_facility.toolTip(), toolTip);
        QCOMPARE(m_facility.calls().filter("menu [").last(), "menu [" + blockedMenu + "]");

        // Close runs the stop (which opens the machine), not a start.
        QVERIFY(m_facility.choose(blockedMenu.section('|', 0, 0)));
        // The whole list is compared, so a "start", a second "stop" or a "not closed" fails the
        // test.
        QTRY_COMPARE(m_log, QStringList({"stop", "closed"}));
        // The recorded stop opens nothing, so the test lifts the block itself.
        tray->setBlocked(false);
        QCOMPARE(m_facility.calls().filter("menu [").last(), "menu [" + openMenu + "]");
        QCOMPARE(m_facility.toolTip(), language == "zh" ? QString("Vantrel\n未连接") : QString("Vantrel\nNot connected"));
    }

    void reconnectingShowsOnTheTrayAndTheButton_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("trayText");
        QTest::addColumn<QString>("buttonText");
        QTest::newRow("zh") << "zh" << "Vantrel\n重新连接中: 日本-东京" << "切换 \n重新连接中: 日本-东京";
        QTest::newRow("en") << "en" << "Vantrel\nReconnecting: 日本-东京" << "切换 \nReconnecting: 日本-东京";
    }
    void reconnectingShowsOnTheTrayAndTheButton()
    {
        QFETCH(QString, language);
        QFETCH(QString, trayText);
        QFETCH(QString, buttonText);
        // The connected node gives the name in the texts, and the status makes it count as
        // connected.
        apply({AddNodeEvent{{tokyo}}, UpdateConnectedNodeEvent{tokyo}, UpdateConnectStatusEvent{true}});
        useLanguage(language);
        RecordingMessenger messages;
        NodelistPage page(*m_bloc, messages, {});
        auto tray = makeTray();
        tray->_buildTray(true);
        const QString connectedTip = m_facility.toolTip();
        const QString connectedButton = page.switchButton()->accessibleName();
        // Expected in both rows: the button's connected text is the same in either language, while
        // its reconnecting text is translated.
        QCOMPARE(connectedButton, QString("切换 \n已连接: 日本-东京"));
        // From here a menu or icon call would show in calls(). The tooltip is read through
        // toolTip() and adds no entry, so the list can be expected to stay empty.
        m_facility.clear();

        tray->setReconnecting(true);
        page.setReconnecting(true);
        QCOMPARE(m_facility.toolTip(), trayText);
        QCOMPARE(page.switchButton()->accessibleName(), buttonText);
        // The label holds rich text, so the second line of the expected name, such as
        // "Reconnecting: 日本-东京", is escaped before the search.
        QVERIFY(page.switchLabel()->text().contains(buttonText.section('\n', 1).toHtmlEscaped()));
        // Only the tooltip changes: the menu and icon stay as they were.
        QCOMPARE(m_facility.calls(), QStringList());

        tray->setReconnecting(false);
        page.setReconnecting(false);
        QCOMPARE(m_facility.toolTip(), connectedTip);
        QCOMPARE(page.switchButton()->accessibleName(), connectedButton);

        // Reconnecting means nothing once the connection is gone.
        tray->setReconnecting(true);
        // Nothing clears the flag before the disconnect, so the not-connected texts must win over
        // a flag that is still set.
        page.setReconnecting(true);
        apply({UpdateConnectStatusEvent{false}});
        tray->_buildTray(false);
        QCOMPARE(m_facility.toolTip(), language == "zh" ? QString("Vantrel\n未连接") : QString("Vantrel\nNot connected"));
        QCOMPARE(page.switchButton()->accessibleName(), QString("切换 "));
    }
};

QTEST_MAIN(TestConnectionStates)
#include "tst_connectionstates.moc"
