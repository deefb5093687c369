#include "TestSupport.h"
#include "app/FileCopier.h"
#include "app/MyApp.h"
#include "app/Startup.h"
#include "desktop/MessageOverlay.h"
#include "desktop/QtTrayFacility.h"
#include "desktop/WindowController.h"
#include "fixtures/Shims.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "ui/HomePage.h"

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <csignal>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace
{
    // True once the process catches the signal: its handler is installed.
    bool catches(qint64 pid, int signal)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        // A process that has already ended has no status file, which counts as not catching.
        if (!status.open(QIODevice::ReadOnly)) {
            return false;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("SigCgt:")) {
                // The mask is hexadecimal and signal n sits at bit n - 1: for SIGTERM, 15, the
                // shift is 14 and the mask must contain 0x4000.
                return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
            }
        }
        return false;
    }

    // Creates a file as an interrupted copy would leave it. The permissions come last because a
    // read-only mode, as for site.dat.Mine04, must not get in the way of opening the file for
    // writing.
    bool plant(const QString& path, QFile::Permissions permissions)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("partial") == 7 && file.setPermissions(permissions);
    }
}

class TestStartup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void windowComesUpCentredAndOnlyHides()
    {
        TempHome home;
        PrintCapture prints;
        QtTrayFacility tray;
        Startup startup(tray, std::make_unique<KeychainCredentialStore>(), std::make_shared<PlatformFileCopier>());
        QVERIFY(awaitTask(startup.run()).succeeded);
        // umask() can be read only by setting it, so it is set to 0 for a moment and put back at
        // once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        QCOMPARE(int(mask), 077); // nothing the process creates is open to others
        QWidget* window = startup.window();
        QTRY_VERIFY(window->isVisible());
        QVERIFY(prints.lines().contains("waitUntilReadyToShow"));
        QCOMPARE(window->size(), QSize(800, 600));
        QCOMPARE(window->windowTitle(), QString("Vantrel Desktop"));
        QVERIFY(startup.windowController()->isPreventClose());

        // close() returns false because closing is prevented; the window hides instead, a little
        // later, hence the polling.
        QVERIFY(!window->close());
        QTRY_VERIFY(!window->isVisible());

        startup.windowController()->focus();
        QVERIFY(window->isVisible());
        // Minimising hides the window just as closing does, and neither may end the application.
        window->showMinimized();
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(!QApplication::closingDown());
    }

    void rootReadsTheStoredLanguageAndObserverPrints()
    {
        TempHome home;
        Preferences::instance()->setString(PrefKeys::keyLocale, "en");
        // The reset comes between writing and start-up so that the language has to be read from
        // storage and not from the instance that wrote it.
        Preferences::resetForTesting();
        PrintCapture prints;
        QtTrayFacility tray;
        Startup startup(tray, std::make_unique<KeychainCredentialStore>(), std::make_shared<PlatformFileCopier>());
        QVERIFY(awaitTask(startup.run()).succeeded);
        QCOMPARE(SPUtils::getLocale(), QString("en"));
        QVERIFY(startup.root());
        QCOMPARE(MessageOverlay::defaults().displayTime, 3000ms);
        QCOMPARE(MessageOverlay::defaults().radius, 8.0);

        startup.root()->bloc().add(UpdateMenuIndexEvent{1});
        // The event is handled asynchronously, so the state is polled. Once it has changed, the
        // printed lines can be searched.
        QTRY_COMPARE(startup.root()->bloc().state().menuIndex, 1);
        const int transition
            = prints.lines().indexOf(QRegularExpression("^Transition \\{.*UpdateMenuIndexEvent\\(1\\).*"));
        QVERIFY(transition >= 0);
        // The order matters: the Change line must come directly after the Transition line. value()
        // gives an empty string past the end, so a missing line fails the check without reading
        // out of range.
        QVERIFY(prints.lines().value(transition + 1).startsWith("Change {"));
        QTRY_VERIFY(prints.lines().contains("0")); // the installer ran alongside
        // Start-up must read the stored language without overwriting it.
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("en"));
    }

    // The first frame comes before the hidden node list page, the tray and the installer's copies;
    // all of them follow it by themselves.
    void firstFrameComesBeforeWhatItDoesNotNeed()
    {
        TempHome home;
        QtTrayFacility tray;
        Startup startup(tray, std::make_unique<KeychainCredentialStore>(), std::make_shared<PlatformFileCopier>());
        // The state is recorded at the moment of the signal and checked afterwards. A QVERIFY
        // inside the lambda would return from the lambda alone and let the test continue.
        struct
        {
            bool painted = false;
            qsizetype pages = 0;
            bool trayMenu = false;
            bool coreCopied = false;
        } atFirstFrame;
        // Connected before run(), or the first frame could pass unnoticed.
        connect(&startup, &Startup::firstFrame, this, [&] {
            atFirstFrame.painted = true;
            // Without a root the page count stays 0, and the comparison with 1 below fails.
            if (MyApp* root = startup.root()) {
                atFirstFrame.pages = qobject_cast<HomePage*>(root->currentScreen())->_pages().size();
            }
            atFirstFrame.trayMenu = tray.attachedMenuForTesting() != nullptr;
            // Not even begun: a copy writes into a new file beside its target first.
            atFirstFrame.coreCopied = !QDir(home.configDir()).entryList({"vantrel*"}, QDir::Files).isEmpty();
        });
        QVERIFY(awaitTask(startup.run()).succeeded);
        QTRY_VERIFY(atFirstFrame.painted);
        QCOMPARE(atFirstFrame.pages, 1);
        QVERIFY(!atFirstFrame.trayMenu);
        QVERIFY(!atFirstFrame.coreCopied);

        QTRY_VERIFY(tray.attachedMenuForTesting());
        // The second page is the node list, added after the frame: one page then, two now.
        QCOMPARE(qobject_cast<HomePage*>(startup.root()->currentScreen())->_pages().size(), 2);
        // Waiting for the installer itself, and not for a file to appear, makes sure that the
        // copies are finished before they are checked.
        QVERIFY(awaitTask(startup.takeInstaller()).done);
        QVERIFY(QFileInfo(home.configDir() + "/vantrel").isFile());
        QVERIFY(QFileInfo(home.configDir() + "/vantrel.db").isFile());
    }

    // The real executable, as a user starts it: the window's first frame comes even when the
    // installer fails, and the installer's files arrive alongside.
    void executableShowsItsWindow_data()
    {
        QTest::addColumn<bool>("withoutSiteDat");
        QTest::newRow("complete resources") << false;
        QTest::newRow("site.dat missing") << true;
    }

    void executableShowsItsWindow()
    {
        QFETCH(bool, withoutSiteDat);
        TempHome home;
        // The client's exit stops the core with killall; only the stand-ins may run it.
        ShimEnvironment shims;
        shims.acceptPassword(std::nullopt);
        QTemporaryDir assets;
        // Works on a copy, so that removing site.dat leaves the shared resources whole. The
        // trailing "/." copies the contents of the directory, not the directory itself.
        QVERIFY(QProcess::execute("cp", {"-a", qEnvironmentVariable("VANTREL_ASSETS") + "/.", assets.path()}) == 0);
        if (withoutSiteDat) {
            QVERIFY(QFile::remove(assets.path() + "/data/site.dat"));
        }
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("VANTREL_ASSETS", assets.path());
        // Makes the first run end by itself, so that waitForFinished() needs no signal.
        env.insert("VANTREL_QUIT_AFTER_FIRST_FRAME", "1");
        client.setProcessEnvironment(env);
        client.start(buildDir() + "/vantrel-desktop");
        QVERIFY(client.waitForFinished(30000));
        const QString out = QString::fromUtf8(client.readAllStandardOutput());
        // Expected in both rows: a failed installation is printed but does not change the exit
        // code.
        QCOMPARE(client.exitCode(), 0);
        QVERIFY2(out.contains("waitUntilReadyToShow\n"), qPrintable(out));
        QVERIFY2(out.contains("first-frame-ns "), qPrintable(out));
        if (withoutSiteDat) {
            QVERIFY(out.contains("assets/data/site.dat"));
            // The missing file must stop the installer before it creates anything, so not even the
            // directory exists. This row ends here, as there is no installation to wait for.
            QVERIFY(!QFileInfo::exists(home.configDir()));
            return;
        }

        // Left running, as a user does, the installer finishes alongside the window.
        env.remove("VANTREL_QUIT_AFTER_FIRST_FRAME");
        client.setProcessEnvironment(env);
        QString running;
        client.start(buildDir() + "/vantrel-desktop");
        // The comma first adds the new output and then searches all of it. The 0 must stand on a
        // line of its own: a line ending in 10 does not match.
        QTRY_VERIFY_WITH_TIMEOUT((running += client.readAllStandardOutput(), running.contains("\n0\n")), 20000);
        QCOMPARE(client.state(), QProcess::Running);
        client.terminate();
        QVERIFY(client.waitForFinished());
        QCOMPARE(client.exitCode(), 0);
        QCOMPARE(shims.count("sudo --stdin killall vantrel"), 1);
        QVERIFY(QFileInfo(home.configDir() + "/vantrel").isExecutable());
        QVERIFY(QFileInfo::exists(home.configDir() + "/vantrel.db"));
    }

    // A log-out sends SIGTERM and SIGHUP at once, at any moment of start-up: the core is stopped
    // once, the exit is clean, and no half-written file stays behind, not even one that an earlier,
    // killed run left.
    void logoutDuringStartUpStopsTheCoreAndLeavesNoPartialFile_data()
    {
        QTest::addColumn<int>("delayMs");
        // The delays count from the moment the handler is installed and spread the log-out over
        // different stages of start-up, from the very beginning to the time when copies may be
        // under way.
        for (const int delay : {0, 20, 60, 120, 200, 300}) {
            QTest::addRow("%d ms", delay) << delay;
        }
    }

    void logoutDuringStartUpStopsTheCoreAndLeavesNoPartialFile()
    {
        QFETCH(int, delayMs);
        TempHome home;
        ShimEnvironment shims;
        shims.acceptPassword(std::nullopt);
        QTemporaryDir runtime;
        // Private, so that the client accepts it for its socket and does not meet a client outside
        // the test.
        QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QDir().mkpath(home.configDir()));
        const QFile::Permissions userOnly = QFile::ReadOwner | QFile::WriteOwner;
        // These two have the form of a temporary copy, the target's name with a dot and six
        // letters or digits, and the mode 0600. Start-up has to clear them away although this run
        // did not make them.
        QVERIFY(plant(home.configDir() + "/vantrel.Ab12Cd", userOnly));
        QVERIFY(plant(home.configDir() + "/latest.json.x9Y8z7", userOnly));
        // Not the writer's: another name, or a mode the writer never gives (it makes them 0600).
        const QMap<QString, QFile::Permissions> kept{
            {"notes.txt.Ab12Cd", userOnly},
            {"vantrel.backup", userOnly | QFile::ReadGroup | QFile::ReadOther},
            {"geo.mmdb.Mine07", userOnly | QFile::ExeOwner},
            {"site.dat.Mine04", QFile::ReadOwner},
        };
        // vantrel.backup is the telling one: "backup" has six letters, so its name fits the
        // pattern and only its mode, 0644, saves it. With notes.txt.Ab12Cd it is the other way
        // round: the mode fits, the name does not.
        for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
            QVERIFY(plant(home.configDir() + "/" + it.key(), it.value()));
        }

        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        client.setProcessEnvironment(env);
        client.start(buildDir() + "/vantrel-desktop");
        QVERIFY(client.waitForStarted());
        // Before the handler is installed, SIGTERM would simply kill the client, and the test
        // would measure the system's default action.
        QTRY_VERIFY_WITH_TIMEOUT(catches(client.processId(), SIGTERM), 10000);
        QTest::qWait(delayMs);
        ::kill(pid_t(client.processId()), SIGTERM);
        ::kill(pid_t(client.processId()), SIGHUP);
        QVERIFY(client.waitForFinished(20000));
        const QString out = QString::fromUtf8(client.readAllStandardOutput());
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QVERIFY2(client.exitCode() == 0, qPrintable(out));
        // Two signals, one stop: the second must not start the exit action again, and an early
        // signal must not skip it.
        QCOMPARE(shims.count("sudo --stdin killall vantrel"), 1);

        const QStringList left = QDir(home.configDir()).entryList(QDir::Files);
        for (const QString& name : left) {
            // Some of the kept names match the pattern below, so they are left out here and
            // checked on their own afterwards.
            if (kept.contains(name)) {
                continue;
            }
            // Finished copies pass, whether or not the installer got that far: in vantrel.db the
            // part after the dot has two letters, in latest.json four. vantrel.Ab12Cd would match
            // and fail the test.
            QVERIFY2(!QRegularExpression("^(vantrel|geo\\.mmdb|site\\.dat|vantrel\\.db|latest\\.json)\\.[A-Za-z0-9]{6}$")
                          .match(name)
                          .hasMatch(),
                qPrintable(left.join(' ')));
        }
        // The clean-up must not reach the user's own files, so each of them has to be there still.
        for (const QString& name : kept.keys()) {
            QVERIFY2(left.contains(name), qPrintable(name));
        }
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
