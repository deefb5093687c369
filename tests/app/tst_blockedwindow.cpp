#include "TestSupport.h"
#include "app/HiddenStart.h"
#include "app/MyApp.h"
#include "desktop/QtTrayFacility.h"
#include "desktop/WindowController.h"
#include "fixtures/Shims.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "ui/BlockBanner.h"
#include "ui/HomePage.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTest>

using namespace std::chrono_literals;

namespace
{
    const QString password = QStringLiteral("block pass-word 3");
    // Rules apply in ascending priority, so 5237 is met after the local table and before the main
    // one at 32766: local traffic still passes, the rest is unreachable.
    const QByteArray blockRules = "0:\tfrom all lookup local\n5237:\tfrom all unreachable proto 247\n32766:\tfrom all "
                                  "lookup main\n";
    // A process of someone else's, with what it was given on its command line.
    const QByteArray otherProcess = "/usr/bin/backup --token=s3cr3t-of-another-program";
    // With --stdin, sudo reads the password from its standard input, so neither expected line
    // contains it.
    const QString stopLine = QStringLiteral("sudo --stdin killall vantrel");
    const QString cleanupLine = QStringLiteral("sudo --stdin ./vantrel --cleanup");
    constexpr int patience = 15000;

    // An object without an accessible interface gives an empty name, so a comparison fails instead
    // of dereferencing null. Qt owns the interface, so it is not deleted here.
    QString accessibleName(QObject* object)
    {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
        return accessible ? accessible->text(QAccessible::Name) : QString();
    }

    // Every message the client logs while it lives, debug lines included.
    QStringList s_logged;
    // Qt takes a plain function pointer as message handler, which can capture nothing, hence the
    // list at file scope.
    void recordMessage(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        s_logged << message;
    }
}

// A client launched over the block a dead core left: the window says so above every page and
// lifts it with one control, on a desktop with no tray host.
class TestBlockedWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aDeadCoresBlockIsShownAndLiftedFromTheWindow_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("control");
        QTest::newRow("zh") << "zh"
                            << "网络已阻断：代理已停止，但它的阻断仍在，网络不通"
                            << "恢复网络";
        QTest::newRow("en") << "en"
                            << "Network blocked: the proxy stopped without removing its block, so nothing reaches "
                               "the network"
                            << "Restore network";
    }

    void aDeadCoresBlockIsShownAndLiftedFromTheWindow()
    {
        QFETCH(QString, language);
        QFETCH(QString, message);
        QFETCH(QString, control);
        TempHome home;
        ShimEnvironment shims;
        shims.acceptPassword(password);
        // The dead core's rules are still there, and no core runs.
        QVERIFY(writeFile(shims.dir() + "/rules", blockRules));
        // Plants the foreign command line in the process listing, so that the search at the end of
        // the test has something to find if the client leaks it.
        const ScopedEnv others("SHIM_PS_EXTRA", otherProcess);
        QVERIFY(awaitTask(SPUtils::init()).done);
        Preferences::instance()->setString(PrefKeys::configDir, home.configDir());
        Preferences::instance()->setString(PrefKeys::keyLocale, language);
        QVERIFY(ShimEnvironment::installFakeCore(home.configDir()));
        // The password has to be written now, because the store is moved into the client below.
        auto store = std::make_unique<MemoryCredentialStore>();
        QVERIFY(awaitTask(store->write(PrefKeys::passwd, password)).succeeded);

        // No tray host: the tray's close is nowhere to be seen.
        QtTrayFacility trayFacility;
        // Comparing with an optional holding false also fails when the task threw or ran out of
        // time, as it then holds no value.
        QCOMPARE(awaitTask(HiddenStart::trayHostPresent()).value, std::optional<bool>(false));

        s_logged.clear();
        const QtMessageHandler earlier = qInstallMessageHandler(recordMessage);
        // A failed check returns early, and the guard restores the handler then too. The window is
        // declared later and so destroyed first, which means messages from its teardown are still
        // recorded.
        const auto restore = qScopeGuard([earlier] { qInstallMessageHandler(earlier); });
        PrintCapture printed;

        QWidget window;
        auto* windowController = new WindowController(&window, &window);
        // The window is the parent and deletes the client with itself. The tray facility is
        // declared before the window, so it outlives both.
        auto* app = new MyApp(&window, windowController, trayFacility, std::move(store), &window);
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        BlockBanner& banner = app->blockBanner();

        // The strip depends on commands the client runs after launch, so its appearance is polled
        // for up to 15 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(banner.isVisible(), patience);
        QCOMPARE(banner.messageLabel()->text(), message);
        QCOMPARE(accessibleName(&banner), message);
        QCOMPARE(accessibleName(banner.messageLabel()), message);
        QCOMPARE(accessibleName(banner.liftButton()), control);
        QVERIFY(!banner.liftButton()->accessibleDescription().isEmpty());
        // Above the page, whichever page shows.
        auto* homePage = qobject_cast<HomePage*>(app->currentScreen());
        QVERIFY(homePage);
        // Strictly less means that the strip and the pages do not share a single row of pixels.
        QVERIFY(banner.geometry().bottom() < app->navigator()->geometry().top());
        app->bloc().add(UpdateMenuIndexEvent{1});
        QTRY_COMPARE(homePage->pageArea()->currentIndex(), 1);
        QVERIFY(banner.isVisible());
        // Only reading so far: nothing ran as root.
        QCOMPARE(shims.log().filter("sudo"), QStringList());

        QTest::mouseClick(banner.liftButton(), Qt::LeftButton);
        // The hidden strip marks the end of the lift, so the counts below are compared at once,
        // without polling.
        QTRY_VERIFY_WITH_TIMEOUT(!banner.isVisible(), patience);
        // The tray's close: the stop, then the cleanup, with the stored password.
        QCOMPARE(shims.count(stopLine), 1);
        QCOMPARE(shims.count(cleanupLine), 1);
        // This is the file written at the start: its absence shows that the block itself went, not
        // just the strip.
        QVERIFY(!QFile::exists(shims.dir() + "/rules"));
        QVERIFY(banner.liftButton()->isEnabled());

        // Looking for the core wrote no other process's command line anywhere.
        QVERIFY(shims.count("ps -A -o args") >= 1);
        // Both outlets are searched, Qt's messages and standard output. The check on ps above
        // keeps this loop from passing merely because no listing was ever read.
        for (const QString& line : s_logged + printed.lines()) {
            QVERIFY2(!line.contains(QLatin1String("s3cr3t")), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("/sbin/init")), qPrintable(line));
        }
    }

    // A lift that fails leaves the strip and its control for another try.
    void aFailedLiftKeepsTheWayOut()
    {
        TempHome home;
        ShimEnvironment shims;
        shims.acceptPassword(password);
        QVERIFY(writeFile(shims.dir() + "/rules", blockRules));
        const ScopedEnv fails("SHIM_CLEANUP_FAIL", QByteArray("1"));
        QVERIFY(awaitTask(SPUtils::init()).done);
        Preferences::instance()->setString(PrefKeys::configDir, home.configDir());
        QVERIFY(ShimEnvironment::installFakeCore(home.configDir()));
        auto store = std::make_unique<MemoryCredentialStore>();
        QVERIFY(awaitTask(store->write(PrefKeys::passwd, password)).succeeded);
        QtTrayFacility trayFacility;

        QWidget window;
        auto* windowController = new WindowController(&window, &window);
        auto* app = new MyApp(&window, windowController, trayFacility, std::move(store), &window);
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        BlockBanner& banner = app->blockBanner();
        QTRY_VERIFY_WITH_TIMEOUT(banner.isVisible(), patience);

        QTest::mouseClick(banner.liftButton(), Qt::LeftButton);
        // There is no wait here: the click itself has to disable the button, so that a second
        // click cannot start another lift meanwhile.
        QVERIFY(!banner.liftButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(shims.count(cleanupLine), 1, patience);
        // The button coming back marks the end of the failed attempt, so the strip and the rules
        // are examined only after it.
        QTRY_VERIFY_WITH_TIMEOUT(banner.liftButton()->isEnabled(), patience);
        QVERIFY(banner.isVisible());
        QVERIFY(QFile::exists(shims.dir() + "/rules"));
    }
};

QTEST_MAIN(TestBlockedWindow)
#include "tst_blockedwindow.moc"
