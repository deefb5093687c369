// The connect on start through the whole client: the start-up as the executable runs it, the fake
// core behind the sudo, ps, killall and ip stand-ins, and the real keyring.
#include "TestSupport.h"
#include "app/FileCopier.h"
#include "app/MyApp.h"
#include "app/Startup.h"
#include "desktop/MessageOverlay.h"
#include "desktop/Notifications.h"
#include "desktop/QtTrayFacility.h"
#include "fixtures/Shims.h"
#include "proxy/CoreController.h"
#include "settings/CoreInstall.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "ui/ConnectOnStart.h"
#include "ui/CustomDialog.h"

#include <QApplication>
#include <QScopeGuard>
#include <QTest>

#include <condition_variable>
#include <mutex>

namespace
{
    const QString password = QStringLiteral("start pass-word 9");
    const QString upRoute = QStringLiteral("1.0.0.0 dev utun0 src 198.18.0.1 uid 0");
    const QString startLine = QStringLiteral("sudo --stdin ./vantrel -c latest.json");
    constexpr int patience = 30000;
    // Loopback: the route the start waits for is there at once.
    const NodeModel lastNode{"127.0.0.1", "tokyo.example", "node-pw", 443, "日本", "东京"};

    // The client's resources with the fake core in the bundled core's place, so the installer
    // itself puts it in the configuration directory before anything can start it.
    bool makeAssets(const QString& dir)
    {
        const QString real = qEnvironmentVariable("VANTREL_ASSETS");
        return QDir().mkpath(dir + "/bin/apple")
            && QFile::copy(QStringLiteral(VANTREL_SHIMS_DIR "/vantrel"), dir + "/bin/apple/vantrel")
            && QFile::link(real + "/data", dir + "/data") && QFile::link(real + "/images", dir + "/images");
    }

    // The platform's copier, except that the core's copy waits until the test lets it go: a busy
    // machine where the installer (at the lowest priority) is still copying when the start begins.
    class HeldCoreCopier final : public FileCopier
    {
    public:
        QString copy(QFile& source, AtomicFile& out) const override
        {
            if (QFileInfo(source.fileName()).fileName() == QStringLiteral("vantrel")) {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_released; });
            }
            return m_platform.copy(source, out);
        }

        void release() const
        {
            {
                const std::lock_guard lock(m_mutex);
                m_released = true;
            }
            m_changed.notify_all();
        }

    private:
        PlatformFileCopier m_platform;
        mutable std::mutex m_mutex;
        mutable std::condition_variable m_changed;
        mutable bool m_released = false;
    };
}

class TestConnectOnStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QSKIP("needs the private session bus and keyring that scripts/test starts");
        }
    }

    void atStart_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("starts");
        QTest::newRow("stored password: the core starts") << password << true;
        QTest::newRow("no stored password: no prompt, not connected") << QString() << false;
    }

    void atStart()
    {
        QFETCH(QString, stored);
        QFETCH(bool, starts);
        TempHome home;
        ShimEnvironment shims;
        shims.acceptPassword(password);
        shims.setRoutes({upRoute});
        QTemporaryDir assets;
        QVERIFY(makeAssets(assets.path()));
        const ScopedEnv assetsEnv("VANTREL_ASSETS", assets.path().toLocal8Bit());
        QList<Notification> posted;
        Notifications::setPosterForTesting([&posted](const Notification& n) { posted << n; });
        const auto unhook = qScopeGuard([] { Notifications::setPosterForTesting(nullptr); });

        KeychainCredentialStore keychain;
        QVERIFY(awaitTask(keychain.write(PrefKeys::passwd, stored)).succeeded);
        Preferences::instance()->setString(PrefKeys::connectOnStart, QStringLiteral("true"));
        Preferences::instance()->setString(PrefKeys::lastNode, ConnectOnStart::toJson(lastNode));

        const auto copier = std::make_shared<HeldCoreCopier>();
        const auto letGo = qScopeGuard([copier] { copier->release(); });
        if (!starts) {
            copier->release();
        }
        QtTrayFacility trayFacility;
        Startup startup(trayFacility, std::make_unique<KeychainCredentialStore>(), copier);
        QStringList shown;
        QVERIFY(awaitTask(startup.run()).succeeded);
        auto* overlay = startup.window()->findChild<MessageOverlay*>();
        QVERIFY(overlay);
        connect(overlay, &MessageOverlay::shown, this,
            [&shown](MessageOverlay::Kind, const QString& text) { shown << text; });
        MyApp* app = startup.root();
        QVERIFY(app);

        if (starts) {
            // The core's copy goes on only once the start has begun: it waits for the copy, or has
            // already run the core that is not there yet.
            QTRY_VERIFY_WITH_TIMEOUT(CoreInstall::instance().waiting() > 0 || shims.count(startLine) > 0, patience);
            copier->release();
            QTRY_VERIFY_WITH_TIMEOUT(app->bloc().state().connectStatus, patience);
            QTRY_VERIFY2_WITH_TIMEOUT(shims.coreRunning(),
                qPrintable(QStringLiteral("ran: %1; shown: %2").arg(shims.log().join(" | "), shown.join(" | "))), patience);
            QCOMPARE(shims.count(startLine), 1);
            QCOMPARE(app->bloc().state().connectedNode, lastNode);
        } else {
            const QString why = QStringLiteral("启动时未连接：尚未保存管理员密码，请先手动连接一次");
            QTRY_VERIFY_WITH_TIMEOUT(shown.contains(why), patience);
            QTest::qWait(1000);
            QCOMPARE(shown.count(why), 1);
            QCOMPARE(shims.count(startLine), 0);
            QVERIFY(!app->bloc().state().connectStatus);
            QVERIFY(startup.window()->findChildren<CustomDialog*>().isEmpty());
        }
        QVERIFY(!QApplication::activeModalWidget());
        for (const QString& line : shims.log()) {
            QVERIFY2(!line.contains(password), qPrintable(line));
        }
        // The exit stops the core this start began.
        if (starts) {
            app->exitSession();
            QTRY_VERIFY_WITH_TIMEOUT(!shims.coreRunning(), patience);
        }
        // The launch's look for a dead core's block runs its listings a second after the page: the
        // test ends once they have, so that no listing is cut off with the objects awaiting it.
        const auto leftBlockChecked = [&startup, app] {
            CoreController* controller = startup.window()->findChild<CoreController*>();
            controller = controller ? controller : app->findChild<CoreController*>();
            return controller && controller->leftBlockChecked();
        };
        QTRY_VERIFY_WITH_TIMEOUT(leftBlockChecked(), patience);
        startup.window()->hide();
    }
};

QTEST_MAIN(TestConnectOnStart)
#include "tst_connectonstart.moc"
