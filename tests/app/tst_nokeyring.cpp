// The client on a desktop without a usable credential store: none on the bus at all, or one that
// never answers (a keyring showing its own "choose a password" prompt). The password typed at the
// prompt must still serve every stop of the session, and nothing may wait on the store for long.
// The test runs on a session bus of its own, without the keyring the rest of the suite has.
#include "TestSupport.h"
#include "app/FileCopier.h"
#include "app/MyApp.h"
#include "app/Startup.h"
#include "desktop/QtTrayFacility.h"
#include "fixtures/Shims.h"
#include "i18n/S.h"
#include "proxy/CoreController.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "ui/CustomDialog.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

namespace
{
    const QString password = QStringLiteral("no-store pass 3");
    const QString upRoute = QStringLiteral("1.0.0.0 dev utun0 src 198.18.0.1 uid 0");
    const QString startLine = QStringLiteral("sudo --stdin ./vantrel -c latest.json");
    const QString stopLine = QStringLiteral("sudo --stdin killall vantrel");
    const QList<NodeModel> nodes{
        {"203.0.113.1", "a.example", "pa", 443, "日本", "东京"},
        {"203.0.113.2", "b.example", "pb", 8443, "新加坡", "新加坡"},
    };

    // A Secret Service that takes every call and never answers.
    class SilentSecretService final : public QDBusVirtualObject
    {
    public:
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
        {
            message.setDelayedReply(true);
            m_held.append(message);
            return true;
        }

    private:
        QList<QDBusMessage> m_held;
    };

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

class TestNoKeyring : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ShimEnvironment> m_shims;
    std::unique_ptr<QtTrayFacility> m_tray;
    std::unique_ptr<Startup> m_startup;

    // The client up with two nodes, and its first node list page's controller.
    CoreController* bringUp()
    {
        m_tray = std::make_unique<QtTrayFacility>();
        m_startup = std::make_unique<Startup>(*m_tray, std::make_unique<KeychainCredentialStore>(), std::make_shared<PlatformFileCopier>());
        if (!awaitTask(m_startup->run()).succeeded || !awaitTask(m_startup->takeInstaller()).done) {
            return nullptr;
        }
        const QString configDir = Preferences::instance()->getString(PrefKeys::configDir).value_or(QString());
        if (!ShimEnvironment::installFakeCore(configDir)) {
            return nullptr;
        }
        MyApp* app = m_startup->root();
        app->bloc().add(AddNodeEvent{nodes});
        if (!QTest::qWaitFor([app] { return app->bloc().state().nodeModel.size() == nodes.size(); }, 5000)) {
            return nullptr;
        }
        return m_startup->window()->findChild<CoreController*>();
    }

    // The switch asks for the password; it is typed and confirmed.
    bool switchWithPrompt(CoreController* controller)
    {
        if (!awaitTask(controller->_switchNode()).succeeded) {
            return false;
        }
        if (!QTest::qWaitFor([] { return qobject_cast<CustomDialog*>(QApplication::activeModalWidget()); }, 10000)) {
            return false;
        }
        auto* prompt = qobject_cast<CustomDialog*>(QApplication::activeModalWidget());
        QTest::keyClicks(prompt->field(), password);
        QTest::mouseClick(prompt->confirmButton(), Qt::LeftButton);
        return true;
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_shims = std::make_unique<ShimEnvironment>();
        m_shims->acceptPassword(password);
        m_shims->setRoutes({upRoute});
    }

    void cleanup()
    {
        if (m_startup && m_startup->window()) {
            m_startup->window()->hide();
        }
        m_startup.reset();
        m_tray.reset();
        m_shims.reset();
        m_home.reset();
    }

    void withoutAStoreThePasswordServesTheWholeSession()
    {
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.secrets"));
        PrintCapture prints;
        CoreController* controller = bringUp();
        QVERIFY(controller);
        int ended = 0;
        connect(controller, &CoreController::coreEnded, this, [&ended] { ++ended; });
        MyApp* app = m_startup->root();

        QVERIFY(switchWithPrompt(controller));
        QTRY_VERIFY_WITH_TIMEOUT(m_shims->coreRunning(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(app->bloc().state().connectStatus, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(prints.lines().filter("asked again at the next launch").size(), 1, 10000);

        // A switch to the other node stops the first core with the password kept in memory.
        app->bloc().add(UpdateNodeIndexEvent{1});
        QTRY_COMPARE(app->bloc().state().nodeIndex, 1);
        QVERIFY(awaitTask(controller->_switchNode()).succeeded);
        QTRY_COMPARE_WITH_TIMEOUT(m_shims->count(startLine), 2, 10000);
        QCOMPARE(m_shims->count(stopLine), 1);
        QVERIFY(!QApplication::activeModalWidget());
        // The second core itself is up, not only the first one still going.
        QTRY_COMPARE_WITH_TIMEOUT(m_shims->count("vantrel -c latest.json"), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_shims->coreRunning(), 10000);
        QVERIFY(prints.lines().filter("关闭异常").isEmpty());

        // Close from the tray.
        QtTrayFacility* tray = m_tray.get();
        QTRY_VERIFY_WITH_TIMEOUT(app->bloc().state().connectStatus, 10000);
        QTRY_VERIFY(menuEntry(tray->attachedMenuForTesting(), S::current().close()));
        menuEntry(tray->attachedMenuForTesting(), S::current().close())->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_shims->count(stopLine), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_shims->coreRunning(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ended, 2, 10000);

        // Exit stops with it too, and the once-said line stays once.
        app->exitSession();
        QTRY_COMPARE_WITH_TIMEOUT(m_shims->count(stopLine), 3, 10000);
        // No core was left for the exit's stop to find.
        QTRY_COMPARE(prints.lines().filter("关闭异常").size(), 1);
        QCOMPARE(prints.lines().filter("asked again at the next launch").size(), 1);
    }

    void aStoreThatNeverAnswersHoldsNothingUp()
    {
        SilentSecretService silent;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "silent-secrets");
        QVERIFY(bus.registerVirtualObject("/", &silent, QDBusConnection::SubPath));
        QVERIFY(bus.registerService("org.freedesktop.secrets"));
        const auto unregister = qScopeGuard([&bus] {
            bus.unregisterService("org.freedesktop.secrets");
            bus.unregisterObject("/", QDBusConnection::UnregisterTree);
        });

        // Each call gives up after its limit.
        QElapsedTimer elapsed;
        elapsed.start();
        KeychainCredentialStore keychain;
        const auto read = awaitTask(keychain.read(PrefKeys::passwd));
        QVERIFY(read.failed());
        QVERIFY2(elapsed.elapsed() < 2 * KeychainCredentialStore::defaultTimeout.count(),
            qPrintable(QString::number(elapsed.elapsed())));

        // The typed password starts the core although the store holds its write, and the exit's
        // stop does not queue behind that write.
        CoreController* controller = bringUp();
        QVERIFY(controller);
        int ended = 0;
        connect(controller, &CoreController::coreEnded, this, [&ended] { ++ended; });
        QVERIFY(switchWithPrompt(controller));
        QTRY_VERIFY_WITH_TIMEOUT(m_shims->coreRunning(), 10000);
        elapsed.restart();
        m_startup->root()->exitSession();
        QTRY_VERIFY_WITH_TIMEOUT(!m_shims->coreRunning(), 10000);
        QCOMPARE(m_shims->count(stopLine), 1);
        QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
        // The start has seen its core end, so nothing waits on a process when the test ends.
        QTRY_COMPARE_WITH_TIMEOUT(ended, 1, 10000);
    }
};

int main(int argc, char* argv[])
{
    // A session bus of the test's own, with no keyring on it.
    runOnOwnSessionBus(argc, argv);
    QApplication app(argc, argv);
    TestNoKeyring test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_nokeyring.moc"
