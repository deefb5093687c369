/*
 * Drives the real main window by clicks and typed text, from the root through the main page to the
 * settings and node list pages, and reads the outcome from the widgets, the store and the saved
 * preferences. start() builds the window once a test has set up what the root should find; home()
 * and login() then look up the screen on top at each call. Events take effect on the event loop,
 * so checks on them poll, while short fixed waits are there to show that nothing more happens.
 * cleanup() takes the window down before the tray and the home.
 */
#include "TestSupport.h"
#include "app/MyApp.h"
#include "desktop/FirstFrame.h"
#include "desktop/MessageOverlay.h"
#include "desktop/QtTrayFacility.h"
#include "desktop/WindowController.h"
#include "fixtures/TestHttpServer.h"
#include "net/HttpNetwork.h"
#include "net/NetBackend.h"
#include "net/ServerListFetch.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "storage/DBHelper.h"
#include "ui/HomePage.h"
#include "ui/LoginService.h"
#include "proxy/CoreController.h"
#include "ui/NodelistPage.h"
#include "ui/SideMenuEntry.h"
#include "ui/SystemTray.h"

#include <QAccessible>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

using namespace std::chrono_literals;

namespace
{
    // An object without an accessible interface gives an empty string, the same as one whose name
    // is empty.
    QString accessibleName(QObject* object)
    {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
        return accessible ? accessible->text(QAccessible::Name) : QString();
    }

    // In the order of the pages: entry 0 is the settings page, entry 1 the node list.
    QStringList menuTexts(const HomePage& home)
    {
        return {home.menuEntry(0)->text(), home.menuEntry(1)->text()};
    }
}

// The window as a user meets it: the root, the main page with its side menu, the settings page.
class TestWindow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    // Declared before the window, so it outlives the root that uses it.
    std::unique_ptr<QtTrayFacility> m_tray;
    std::unique_ptr<QWidget> m_window;
    // This and m_app are given the window as parent and go with it; neither is deleted here.
    WindowController* m_controller = nullptr;
    MyApp* m_app = nullptr;

    // Called by the tests and not by init(), because stored preferences and FirstFrame::hold()
    // must be in place before the root is built.
    void start()
    {
        m_tray = std::make_unique<QtTrayFacility>();
        m_window = std::make_unique<QWidget>();
        m_controller = new WindowController(m_window.get(), m_window.get());
        m_app = new MyApp(
            m_window.get(), m_controller, *m_tray, std::make_unique<KeychainCredentialStore>(), m_window.get());
        m_window->resize(800, 600);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTest::qWait(0); // the root's first event takes effect
    }

    // Gives the top screen, so after a push it returns the new page; keep the pointer if the
    // earlier one is still needed. It is null when the top screen is no HomePage.
    HomePage* home() const { return qobject_cast<HomePage*>(m_app->currentScreen()); }
    LoginService* login() const { return home()->loginService(); }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        // Run to its end here, since some tests write preferences before they call start().
        QVERIFY(awaitTask(SPUtils::init()).done);
    }

    void cleanup()
    {
        // The hold is shared by the whole process; a test that stops early while holding would
        // otherwise pass it on to the next one.
        FirstFrame::release();
        // The window takes the root with it, so it must go before the tray facility that the root
        // uses.
        m_window.reset();
        m_app = nullptr;
        m_tray.reset();
        m_home.reset();
    }

    void startsOnTheSettingsPage()
    {
        start();
        QCOMPARE(m_window->windowTitle(), QString("Vantrel Desktop"));
        QCOMPARE(accessibleName(m_window.get()), QString("Vantrel Desktop"));
        QVERIFY(home());
        QCOMPARE(home()->pageArea()->currentIndex(), 0);
        QCOMPARE(home()->pageArea()->currentWidget(), login());
        QCOMPARE(home()->_pages().size(), 2);
        // Page 1 exists from the start, though hidden: its core controller and tray work, its
        // widgets wait until it first shows.
        QVERIFY(home()->_pages().at(1));
        QVERIFY(home()->_pages().at(1)->findChild<CoreController*>());
        QVERIFY(home()->_pages().at(1)->findChild<SystemTray*>());
        // The page object is there, but the list inside it is made at the first show.
        QVERIFY(!m_window->findChild<NodelistPage*>());
        QCOMPARE(menuTexts(*home()), QStringList({"设置", "节点"}));
        QVERIFY(home()->menuEntry(0)->isHighlighted());
        QVERIFY(!home()->menuEntry(1)->isHighlighted());
        QVERIFY(m_controller->isPreventClose());
        // Nothing stored: the first build sends "zh", which the store saves.
        QTRY_COMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("zh"));

        // Geometry: a 45-unit title bar; the side menu a fifth of the width.
        QCOMPARE(home()->findChild<QWidget*>("titleBar")->height(), 45);
        // The close button sits at the left end of the title bar.
        QCOMPARE(home()->closeButton()->mapTo(home(), QPoint(0, 0)).x() < 20, true);
        const int menuWidth = home()->findChild<QWidget*>("sideMenu")->width();
        // Two units of slack for rounding in the layout: a page 800 wide accepts a menu of 158 to
        // 162.
        QVERIFY2(qAbs(menuWidth - home()->width() / 5) <= 2, qPrintable(QString::number(menuWidth)));
        QCOMPARE(home()->menuEntry(0)->height(), 40);
        // The overlay belongs to the window and not to a page, so it can lie above whichever
        // screen is on top.
        QCOMPARE(m_app->overlay().parentWidget(), m_window.get());
    }

    // While start-up holds what its first frame does not need, the node list page waits; a tap on
    // its entry builds and shows it at once instead of waiting, and a main page gone before the
    // release builds nothing.
    void heldNodeListPageComesWhenTapped()
    {
        // Must come before start(): the main page decides while it is being built whether to wait
        // with its second page.
        FirstFrame::hold();
        start();
        QCOMPARE(home()->_pages().size(), 1);
        QVERIFY(!m_window->findChild<NodelistPage*>());
        {
            // Destroyed at the closing brace with the hold still on. The tap below releases the
            // hold, and a callback still bound to this page would then run on a dead object.
            auto gone = std::make_unique<HomePage>(
                m_app->bloc(), m_app->overlay(), *m_controller, m_app->nodeListPage(), nullptr);
            QCOMPARE(gone->_pages().size(), 1);
        }

        QTest::mouseClick(home()->menuEntry(1), Qt::LeftButton);
        QTRY_COMPARE(m_app->bloc().state().menuIndex, 1);
        // The tap itself ended the hold; nothing in the test calls release().
        QVERIFY(!FirstFrame::held());
        QCOMPARE(home()->_pages().size(), 2);
        QVERIFY(home()->pageArea()->currentWidget()->findChild<NodelistPage*>());
        // Exactly one: the release and the tap must not each build a list.
        QCOMPARE(m_window->findChildren<NodelistPage*>().size(), 1);
        QVERIFY(home()->menuEntry(1)->isHighlighted());
    }

    // The node list page's widgets are made when it first shows, and show with it: its first
    // frame is not an empty page.
    void nodeListPageShowsWithItsWidgets()
    {
        start();
        QVERIFY(!m_window->findChild<NodelistPage*>());
        // Switched directly, past the store and with no turn of the event loop before the checks,
        // so the widgets must be made during the show itself.
        home()->pageArea()->setCurrentIndex(1);
        auto* page = m_window->findChild<NodelistPage*>();
        QVERIFY(page);
        QVERIFY(page->isVisible());
        QVERIFY(page->switchButton()->isVisible());
    }

    // Every control is named for screen readers by its text or its label; the overlay's message too.
    void controlsAreNamedForScreenReaders()
    {
        start();
        // The wide colon and the trailing space of "确定 " are part of the expected names.
        QCOMPARE(accessibleName(login()->addressController()), QString("服务器地址："));
        QCOMPARE(accessibleName(login()->idController()), QString("用户ID："));
        QCOMPARE(accessibleName(login()->confirmButton()), QString("确定 "));
        QCOMPARE(accessibleName(login()->chineseButton()), QString("中文"));
        QCOMPARE(accessibleName(login()->englishButton()), QString("英文"));
        QCOMPARE(accessibleName(home()->menuEntry(0)), QString("设置"));
        QCOMPARE(accessibleName(home()->menuEntry(1)), QString("节点"));
        QCOMPARE(accessibleName(home()->closeButton()), QString("关闭"));

        m_app->overlay().toast("获取服务器配置成功！");
        QCOMPARE(accessibleName(&m_app->overlay()), QString("获取服务器配置成功！"));
        m_app->overlay().dismiss();
        // Once dismissed, the overlay must not leave its old message for a screen reader to find.
        QCOMPARE(accessibleName(&m_app->overlay()), QString());

        login()->englishButton()->click();
        QTRY_COMPARE(accessibleName(home()->menuEntry(0)), QString("setting"));
    }

    void theMenuSelectsThePage()
    {
        start();
        // Set up after start(), so the events of the start are not counted.
        QSignalSpy emitted(&m_app->bloc(), &NodeBloc::stateEmitted);
        QTest::mouseClick(home()->menuEntry(1), Qt::LeftButton);
        QTRY_COMPARE(m_app->bloc().state().menuIndex, 1);
        QCOMPARE(home()->pageArea()->currentIndex(), 1);
        QVERIFY(home()->menuEntry(1)->isHighlighted());
        QVERIFY(!home()->menuEntry(0)->isHighlighted());
        QCOMPARE(emitted.size(), 1);

        QTest::mouseClick(home()->menuEntry(1), Qt::LeftButton);
        // Tapping the entry that is already active must emit nothing; the wait gives a stray
        // emission time to arrive.
        QTest::qWait(20);
        QCOMPARE(emitted.size(), 1);

        // An event from elsewhere (the fetch) switches back without a tap.
        m_app->bloc().add(UpdateMenuIndexEvent{0});
        // The page area follows the store's state, so a tap is just one way to move it.
        QTRY_COMPARE(home()->pageArea()->currentIndex(), 0);
    }

    void typedTextSurvivesPageSwitches()
    {
        start();
        QTest::keyClicks(login()->addressController(), "http://example.test");
        QTest::mouseClick(home()->menuEntry(1), Qt::LeftButton);
        QTRY_COMPARE(home()->pageArea()->currentIndex(), 1);
        QTest::mouseClick(home()->menuEntry(0), Qt::LeftButton);
        QTRY_COMPARE(home()->pageArea()->currentIndex(), 0);
        // The page stays in the stacked widget while the other one shows, so its field keeps the
        // text.
        QCOMPARE(login()->addressController()->text(), QString("http://example.test"));
    }

    // The side menu follows the language at once; the settings page stays Chinese.
    void switchingLanguage()
    {
        start();
        // Fetched before the switch and read again after it through the same pointers, so the
        // page's widgets must also outlive a change of language.
        const QList<QAbstractButton*> buttons{
            login()->confirmButton(), login()->chineseButton(), login()->englishButton()};
        const QStringList pageTexts{"确定 ", "中文", "英文"};
        QStringList labels;
        for (QLabel* label : login()->findChildren<QLabel*>()) {
            labels << label->text();
        }
        // Sorted, so the comparison does not depend on the order in which the labels are found.
        labels.sort();

        QTest::mouseClick(login()->englishButton(), Qt::LeftButton);
        // The side menu is the sign that the switch has gone through; the checks after it need no
        // wait of their own.
        QTRY_COMPARE(menuTexts(*home()), QStringList({"setting", "node"}));
        QCOMPARE(m_app->locale(), AppLocale("en"));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("en"));
        QStringList labelsNow;
        for (QLabel* label : login()->findChildren<QLabel*>()) {
            labelsNow << label->text();
        }
        labelsNow.sort();
        QCOMPARE(labelsNow, labels);
        QCOMPARE(labels, QStringList({"服务器地址：", "用户ID："}));
        for (int i = 0; i < buttons.size(); ++i) {
            QCOMPARE(buttons[i]->text(), pageTexts[i]);
        }

        QTest::mouseClick(login()->chineseButton(), Qt::LeftButton);
        QTRY_COMPARE(menuTexts(*home()), QStringList({"设置", "节点"}));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("zh"));

        // Pressing the active language still sends the event; the store emits nothing new.
        QSignalSpy emitted(&m_app->bloc(), &NodeBloc::stateEmitted);
        QTest::mouseClick(login()->chineseButton(), Qt::LeftButton);
        QTest::qWait(20);
        // The language was "zh" already, so the state does not change and there is nothing to
        // emit.
        QCOMPARE(emitted.size(), 0);
    }

    // The toolkit's own texts follow the language too, where Qt's translations are installed.
    void fieldMenusFollowTheLanguage()
    {
        if (!QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_zh_CN.qm")) {
            QSKIP("Qt's Chinese translations are not installed");
        }
        start();
        // Builds a new menu on each call, because the texts are set when the menu is made. The
        // caller owns the menu Qt returns, hence the unique_ptr. This lambda hides the function of
        // the same name above.
        const auto menuTexts = [this] {
            std::unique_ptr<QMenu> menu(login()->addressController()->createStandardContextMenu());
            QStringList texts;
            for (QAction* action : menu->actions()) {
                texts << action->text();
            }
            return texts.join(' ');
        };
        // Searching for a part of the text leaves room for the mnemonic sign and the shortcut that
        // Qt adds to an action.
        QVERIFY2(!menuTexts().contains("Paste"), qPrintable(menuTexts()));
        QTest::mouseClick(login()->englishButton(), Qt::LeftButton);
        QTRY_VERIFY2(menuTexts().contains("Paste"), qPrintable(menuTexts()));
    }

    void storedLanguageIsAppliedAtStart()
    {
        // Stored before start(), so the first build finds it and must not save "zh" over it.
        Preferences::instance()->setString(PrefKeys::keyLocale, "en");
        start();
        QTRY_COMPARE(menuTexts(*home()), QStringList({"setting", "node"}));
        QCOMPARE(m_app->bloc().state().local, QString("en"));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("en"));
    }

    void restoresTheSavedInputs_data()
    {
        // A null QVariant means the key is not stored at all. With just one of the two stored,
        // both fields stay empty.
        QTest::addColumn<QVariant>("ip");
        QTest::addColumn<QVariant>("id");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("userId");
        QTest::newRow("both, spaces kept")
            << QVariant(" http://10.0.0.1 ") << QVariant("42") << QString(" http://10.0.0.1 ") << QString("42");
        QTest::newRow("only ip") << QVariant("http://10.0.0.1") << QVariant() << QString() << QString();
        QTest::newRow("only id") << QVariant() << QVariant("42") << QString() << QString();
        QTest::newRow("neither") << QVariant() << QVariant() << QString() << QString();
    }

    void restoresTheSavedInputs()
    {
        QFETCH(QVariant, ip);
        QFETCH(QVariant, id);
        QFETCH(QString, address);
        QFETCH(QString, userId);
        if (!ip.isNull()) {
            Preferences::instance()->setString(PrefKeys::ip, ip.toString());
        }
        if (!id.isNull()) {
            Preferences::instance()->setString(PrefKeys::id, id.toString());
        }
        start();
        // The rows that expect empty fields would pass at once; the wait gives a late restore the
        // time to show up.
        QTest::qWait(20);
        QTRY_COMPARE(login()->addressController()->text(), address);
        QCOMPARE(login()->idController()->text(), userId);
        // The mask leaves the vertical flags out of the comparison.
        QCOMPARE(login()->addressController()->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }

    // A pushed main page stacks above the first, shows menuIndex's page and builds its own pages.
    void navigation()
    {
        start();
        HomePage* first = home();
        // Moves off page 0 first, so that the pushed page can be seen to start from the store's
        // index and not from a default.
        m_app->bloc().add(UpdateMenuIndexEvent{1});
        QTRY_COMPARE(first->pageArea()->currentIndex(), 1);

        QVERIFY(m_app->pushNamed("/main_menu_setting"));
        HomePage* second = home();
        QVERIFY(second && second != first);
        QCOMPARE(m_app->navigator()->count(), 2);
        QCOMPARE(second->pageArea()->currentIndex(), 1);
        // Each main page has its own settings page, so text typed in one is not in the other's
        // fields.
        QVERIFY(second->loginService() != first->loginService());
        QVERIFY(second->isVisible() && !first->isVisible());

        // An unknown route is refused and leaves the stack as it was.
        QVERIFY(!m_app->pushNamed("/nowhere"));
        QCOMPARE(m_app->navigator()->count(), 2);

        // The overlay shows over the top screen.
        m_app->overlay().toast("x");
        QVERIFY(m_app->overlay().isVisible());
        // childAt() passes over a widget that lets the mouse through, so that attribute is
        // accepted as the other answer. The order check that follows then settles the stacking.
        QVERIFY(m_window->childAt(m_app->overlay().geometry().center()) == &m_app->overlay()
            || m_app->overlay().testAttribute(Qt::WA_TransparentForMouseEvents));
        // Qt draws later siblings above earlier ones, so the higher index means the overlay lies
        // over the screens.
        QVERIFY(m_window->children().indexOf(&m_app->overlay()) > m_window->children().indexOf(m_app->navigator()));
    }

    void closeAndMinimiseHide_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("window close") << "close";
        QTest::newRow("title bar button") << "button";
        QTest::newRow("minimise") << "minimise";
    }

    void closeAndMinimiseHide()
    {
        QFETCH(QString, how);
        start();
        if (how == "close") {
            // close() returns false because the close event is refused; the window is hidden, not
            // closed.
            QVERIFY(!m_window->close());
        } else if (how == "button") {
            QTest::mouseClick(home()->closeButton(), Qt::LeftButton);
        } else {
            m_window->showMinimized();
        }
        // Minimising ends in a hidden window as well, so all three rows share this check and the
        // way back through focus().
        QTRY_VERIFY(!m_window->isVisible());
        m_controller->focus();
        QVERIFY(m_window->isVisible());
    }

    void aPageNoLongerListensOnceGone()
    {
        start();
        HomePage* page = home();
        QSignalSpy hidden(m_controller, &WindowController::windowClose);
        // Deletes the page alone; window and controller live on and still report the close.
        delete page;
        QVERIFY(!m_window->close());
        QTRY_COMPARE(hidden.size(), 1);
        QTest::qWait(20);
        // The signal came once, yet the window stays: hiding it is the page's answer to the
        // signal, not the controller's own work.
        QVERIFY(m_window->isVisible());
    }

    // Typing, confirming and seeing the fetch's messages, then the node list page.
    void confirmRunsTheFetch()
    {
        // Through the network module, whose limits the fetch uses.
        QVERIFY2(NetBackend::get(), qPrintable(NetBackend::loadError()));
        // Short limits, so a fetch that gets no answer fails within the test's polling time.
        NetBackend::get()->limits().connect = 800ms;
        NetBackend::get()->limits().receive = 500ms;
        Preferences::instance()->setString(PrefKeys::configDir, m_home->configDir());
        // Closed before and after: a database opened in one test's home must not stay open into
        // the next test.
        DBHelper::closeAllForTesting();
        TestHttpServer server(QHostAddress("127.0.0.14"));
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        // A single response is queued, matching the single request expected at the end.
        server.enqueue(ScriptedResponse::json(R"({"code":200,"msg":"ok","ret":{"server":[
            {"ip":"203.0.113.7","host":"hk.example","passwd":"pw-1","port":443,"country":"中国香港","city":"香港"}]}})"));
        start();
        QStringList messages;
        connect(&m_app->overlay(), &MessageOverlay::shown, this,
            [&messages](MessageOverlay::Kind, const QString& text) { messages << text; });
        // Shortened so that the page switch after the fetch falls within the polling time.
        login()->fetch().setPageSwitchDelay(100ms);

        QTest::mouseClick(login()->confirmButton(), Qt::LeftButton);
        // Empty fields are answered within the click, before any request goes out; the request
        // count below confirms it.
        QCOMPARE(messages, QStringList({"不能输入为空！"}));

        QTest::keyClicks(login()->addressController(), "http://127.0.0.14");
        QTest::keyClicks(login()->idController(), "42");
        QTest::mouseClick(login()->confirmButton(), Qt::LeftButton);
        // value() gives an empty string while the list is still too short, so polling for the
        // third message can begin at once. The order is: the empty input, the fetch running, the
        // success.
        QTRY_COMPARE(messages.value(2), QString("获取服务器配置成功！"));
        QCOMPARE(messages.value(1), QString("正在获取..."));
        // The switch comes after the shortened delay and through the store, as in
        // theMenuSelectsThePage.
        QTRY_COMPARE(home()->pageArea()->currentIndex(), 1);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(m_app->bloc().state().nodeModel.size(), 1);
        DBHelper::closeAllForTesting();
    }
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
