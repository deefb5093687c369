#include "TestSupport.h"
#include "app/FileCopier.h"
#include "app/MyApp.h"
#include "app/Startup.h"
#include "desktop/MessageOverlay.h"
#include "desktop/Notifications.h"
#include "desktop/QtTrayFacility.h"
#include "fixtures/Shims.h"
#include "fixtures/TestHttpServer.h"
#include "i18n/S.h"
#include "proxy/CoreController.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "ui/CustomDialog.h"
#include "ui/HomePage.h"
#include "ui/LoginService.h"
#include "ui/NodelistPage.h"
#include "ui/SystemTray.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>

namespace
{
    const QString password = QStringLiteral("road pass-word 7");
    const QString upRoute = QStringLiteral("1.0.0.0 dev utun0 src 198.18.0.1 uid 0");
    const QString startLine = QStringLiteral("sudo --stdin ./vantrel -c latest.json");
    const QString stopLine = QStringLiteral("sudo --stdin killall vantrel");
    // Generous: the machine may be loaded, and the fetch waits two seconds before the page switch.
    constexpr int patience = 30000;

    const QByteArray serverList = R"({"code":200,"msg":"ok","ret":{"server":[
        {"ip":"203.0.113.1","host":"tokyo.example","passwd":"pw-1","port":443,"country":"日本","city":"东京"},
        {"ip":"203.0.113.2","host":"sg.example","passwd":"pw-2","port":8443,"country":"新加坡","city":"新加坡"},
        {"ip":"203.0.113.3","host":"hk.example","passwd":"pw-3","port":443,"country":"中国香港","city":"香港"}]}})";

    QString accessibleName(QObject* object)
    {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
        return accessible ? accessible->text(QAccessible::Name) : QString();
    }

    QStringList rows(const QListView* view, bool checkedOnly)
    {
        QStringList out;
        const QAbstractItemModel* model = view->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            if (!checkedOnly || index.data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked) {
                out << index.data().toString();
            }
        }
        return out;
    }

    // Where the style draws the row's check box.
    QPoint checkBoxCentre(QListView* view, int row)
    {
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.index = view->model()->index(row, 0);
        option.rect = view->visualRect(option.index);
        option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        option.text = option.index.data().toString();
        return view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view).center();
    }

    QColor buttonColour(QPushButton* button)
    {
        return button->grab().toImage().pixelColor(6, button->height() / 2);
    }

    QImage iconImage(const QIcon& icon)
    {
        return icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
    }

    QStringList menuTexts(const QMenu* menu)
    {
        QStringList out;
        if (menu) {
            for (const QAction* action : menu->actions()) {
                out << (action->isSeparator() ? QStringLiteral("-") : action->text());
            }
        }
        return out;
    }

    QAction* menuEntry(const QMenu* menu, const QString& text)
    {
        for (QAction* action : menu ? menu->actions() : QList<QAction*>()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }
}

// The client end to end as a user meets it: the window as the executable builds it, a management
// server on loopback, the fake proxy core behind the sudo, ps, killall and ip stand-ins, the real
// keyring and the real tray facility.
class TestWholeRoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QSKIP("needs the private session bus and keyring that scripts/test starts");
        }
    }

    void settingsToConnectedThenClosedAndLaunchedFromTheTray()
    {
        TempHome home;
        ShimEnvironment shims;
        shims.acceptPassword(password);
        shims.setRoutes({upRoute});
        QList<Notification> posted;
        Notifications::setPosterForTesting([&posted](const Notification& n) { posted << n; });
        const auto unhook = qScopeGuard([] { Notifications::setPosterForTesting(nullptr); });
        const auto bodies = [&posted] {
            QStringList out;
            for (const Notification& n : posted) {
                out << n.body;
            }
            return out;
        };

        // An earlier run in this keyring may have stored a password; an empty one counts as none.
        KeychainCredentialStore keychain;
        QVERIFY(awaitTask(keychain.write(PrefKeys::passwd, QString())).succeeded);

        TestHttpServer server(QHostAddress("127.0.0.31"));
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        server.enqueue(ScriptedResponse::json(serverList));

        QtTrayFacility trayFacility;
        Startup startup(trayFacility, std::make_unique<KeychainCredentialStore>(), std::make_shared<PlatformFileCopier>());
        QVERIFY(awaitTask(startup.run()).succeeded);
        // The installer puts the bundled core into the configuration directory; the fake one
        // replaces it afterwards.
        QVERIFY(awaitTask(startup.takeInstaller()).done);
        const QString configDir = Preferences::instance()->getString(PrefKeys::configDir).value_or(QString());
        QCOMPARE(configDir, home.configDir());
        QVERIFY(ShimEnvironment::installFakeCore(configDir));

        QWidget* window = startup.window();
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), patience);
        auto* overlay = window->findChild<MessageOverlay*>();
        QVERIFY(overlay);
        QStringList shownTexts;
        connect(overlay, &MessageOverlay::shown, this,
            [&shownTexts](MessageOverlay::Kind, const QString& text) { shownTexts << text; });
        const auto failureToasts = [&shownTexts] {
            return int(std::count_if(shownTexts.cbegin(), shownTexts.cend(),
                [](const QString& text) { return text.startsWith(QStringLiteral("开启失败+")); }));
        };
        // A start lasts as long as its core.
        int endedStarts = 0;
        QVERIFY(QTest::qWaitForWindowExposed(window));
        MyApp* app = startup.root();
        auto* homePage = qobject_cast<HomePage*>(app->currentScreen());
        QVERIFY(homePage);
        LoginService* login = homePage->loginService();
        QCOMPARE(homePage->pageArea()->currentWidget(), login);

        // The tray is there from the start, showing the launch entry and the idle icon.
        QtTrayFacility* tray = &trayFacility;
        const S texts = S::current();
        const QImage idleIcon = iconImage(QIcon(SystemTray::iconPath(false)));
        const QImage connectedIcon = iconImage(QIcon(SystemTray::iconPath(true)));
        QVERIFY(idleIcon != connectedIcon);
        QTRY_VERIFY_WITH_TIMEOUT(tray->attachedMenuForTesting(), patience);
        QVERIFY(tray->iconForTesting().isVisible());
        QCOMPARE(iconImage(tray->iconForTesting().icon()), idleIcon);

        // Settings: address and ID typed, confirmed.
        QTest::keyClicks(login->addressController(), "http://127.0.0.31");
        QTest::keyClicks(login->idController(), "42");
        QTest::mouseClick(login->confirmButton(), Qt::LeftButton);

        // The node list page comes with the three nodes, the first checked.
        QTRY_COMPARE_WITH_TIMEOUT(homePage->pageArea()->currentIndex(), 1, patience);
        auto* page = homePage->pageArea()->currentWidget()->findChild<NodelistPage*>();
        QVERIFY(page);
        auto* controller = homePage->pageArea()->currentWidget()->findChild<CoreController*>();
        QVERIFY(controller);
        connect(controller, &CoreController::coreEnded, this, [&endedStarts] { ++endedStarts; });
        QCOMPARE(server.requests().size(), 1);
        QTRY_COMPARE(rows(page->listView(), false), QStringList({"日本--东京", "新加坡--新加坡", "中国香港--香港"}));
        QCOMPARE(rows(page->listView(), true), QStringList({"日本--东京"}));
        QCOMPARE(accessibleName(page->switchButton()), QString("切换 "));
        // A new node list leaves the tray as it was built at start: no launch entry until a rebuild.
        QCOMPARE(
            menuTexts(tray->attachedMenuForTesting()), QStringList({"-", "-", texts.setting(), "-", texts.exit()}));

        // The second node ticked.
        QTest::mouseClick(page->listView()->viewport(), Qt::LeftButton, {}, checkBoxCentre(page->listView(), 1));
        QTRY_COMPARE(rows(page->listView(), true), QStringList({"新加坡--新加坡"}));
        QCOMPARE(app->bloc().state().nodeIndex, 1);

        // Switch: nothing runs and no password is stored, so the prompt opens over the window.
        QTest::mouseClick(page->switchButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<CustomDialog*>(QApplication::activeModalWidget()), patience);
        auto* prompt = qobject_cast<CustomDialog*>(QApplication::activeModalWidget());
        QCOMPARE(prompt->parentWidget(), window);
        QTest::keyClicks(prompt->field(), password);
        QTest::mouseClick(prompt->confirmButton(), Qt::LeftButton);

        // The core starts with the password, the tunnel is found, and everything shows it.
        QTRY_VERIFY_WITH_TIMEOUT(app->bloc().state().connectStatus, patience);
        QVERIFY(!QApplication::activeModalWidget());
        QTRY_VERIFY_WITH_TIMEOUT(shims.coreRunning(), patience);
        QCOMPARE(shims.count(startLine), 1);
        QCOMPARE(shims.count(stopLine), 0);
        QCOMPARE(app->bloc().state().connectedNode.ip, QString("203.0.113.2"));
        QFile latest(configDir + "/latest.json");
        QVERIFY(latest.open(QIODevice::ReadOnly));
        QVERIFY(latest.readAll().contains("203.0.113.2"));

        QTRY_COMPARE(accessibleName(page->switchButton()), QString("切换 \n已连接: 新加坡-新加坡"));
        QTRY_COMPARE(buttonColour(page->switchButton()), QColor("#4CAF50"));
        QTRY_COMPARE(menuTexts(tray->attachedMenuForTesting()).value(0), texts.close());
        QCOMPARE(menuTexts(tray->attachedMenuForTesting()),
            QStringList({texts.close(), "-", texts.setting(), "-", texts.exit()}));
        QCOMPARE(tray->iconForTesting().toolTip(), QString("Vantrel\n已连接: 新加坡-新加坡"));
        QCOMPARE(iconImage(tray->iconForTesting().icon()), connectedIcon);
        QVERIFY(tray->iconForTesting().isVisible());
        QTRY_VERIFY(bodies().contains("代理已启动"));
        QVERIFY(bodies().contains("代理已经切换!"));
        // The typed password went to the keyring, for the next start.
        QTRY_COMPARE(awaitTask(keychain.read(PrefKeys::passwd)).value,
            std::optional<std::optional<QString>>(std::optional<QString>(password)));

        // Close, chosen from the tray's menu.
        QAction* close = menuEntry(tray->attachedMenuForTesting(), texts.close());
        QVERIFY(close);
        close->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!app->bloc().state().connectStatus, patience);
        QTRY_VERIFY_WITH_TIMEOUT(!shims.coreRunning(), patience);
        QCOMPARE(shims.count(stopLine), 1);
        QTRY_COMPARE(accessibleName(page->switchButton()), QString("切换 "));
        QTRY_COMPARE(buttonColour(page->switchButton()), QColor("#2196F3"));
        QTRY_COMPARE(menuTexts(tray->attachedMenuForTesting()).value(0), texts.launch());
        QCOMPARE(iconImage(tray->iconForTesting().icon()), idleIcon);
        QTRY_VERIFY(bodies().contains("代理已关闭"));
        QVERIFY(!bodies().contains("代理关闭失败"));
        QTRY_COMPARE_WITH_TIMEOUT(endedStarts, 1, patience);
        // The client stopped that core itself: no failure is reported.
        QCOMPARE(failureToasts(), 0);
        QCOMPARE(bodies().count("代理已关闭"), 1);
        QCOMPARE(tray->iconForTesting().toolTip(), QString("Vantrel\n未连接"));

        // Launch, chosen from the tray: the stored password starts the same node without a prompt.
        QAction* launch = menuEntry(tray->attachedMenuForTesting(), texts.launch());
        QVERIFY(launch);
        launch->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(app->bloc().state().connectStatus, patience);
        QVERIFY(!QApplication::activeModalWidget());
        // The stand-in routing table shows the tunnel from the start; a real one only once the core
        // is up, which on a loaded machine can be after the first poll.
        QTRY_VERIFY2_WITH_TIMEOUT(shims.coreRunning(), qPrintable((shims.log() + shownTexts).join(" | ")), patience);
        QCOMPARE(shims.count(startLine), 2);
        QCOMPARE(app->bloc().state().connectedNode.ip, QString("203.0.113.2"));
        QTRY_COMPARE(accessibleName(page->switchButton()), QString("切换 \n已连接: 新加坡-新加坡"));
        QTRY_COMPARE(menuTexts(tray->attachedMenuForTesting()).value(0), texts.close());
        menuEntry(tray->attachedMenuForTesting(), texts.close())->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!shims.coreRunning(), patience);
        QTRY_COMPARE(menuTexts(tray->attachedMenuForTesting()).value(0), texts.launch());
        // The second start has ended too, so nothing is left waiting on a process when the
        // window goes.
        QTRY_COMPARE_WITH_TIMEOUT(endedStarts, 2, patience);
        QCOMPARE(failureToasts(), 0);

        // The password never reached a command line or the record of one.
        for (const QString& line : shims.log()) {
            QVERIFY2(!line.contains(password), qPrintable(line));
        }
        window->hide();
    }
};

QTEST_MAIN(TestWholeRoad)
#include "tst_wholeroad.moc"
