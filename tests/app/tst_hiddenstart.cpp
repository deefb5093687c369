// The start with --hidden: the window stays hidden only when a tray host is there (or comes within
// the wait) to bring it back. Runs on a session bus of its own, where only this test's watcher is.
#include "TestSupport.h"
#include "app/CommandLine.h"
#include "app/HiddenStart.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QTimer>

using namespace std::chrono_literals;

namespace
{
    const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

    class StatusNotifierWatcher final : public QObject
    {
        Q_OBJECT
        Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
        Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)

    public:
        explicit StatusNotifierWatcher(bool host)
            : m_host(host)
        {
        }
        bool isHostRegistered() const { return m_host; }

    private:
        bool m_host;
    };

    // A panel's watcher on a connection of its own, as another process would hold it.
    class Panel
    {
    public:
        explicit Panel(bool host)
            : m_watcher(host)
            , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel")))
        {
        }
        bool start()
        {
            return m_bus.registerObject(
                       QStringLiteral("/StatusNotifierWatcher"), &m_watcher, QDBusConnection::ExportAllProperties)
                && m_bus.registerService(watcherService);
        }
        ~Panel()
        {
            m_bus.unregisterService(watcherService);
            m_bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
            QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
        }

    private:
        StatusNotifierWatcher m_watcher;
        QDBusConnection m_bus;
    };
}

class TestHiddenStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected()) {
            QSKIP("needs a session bus (scripts/test provides one)");
        }
    }

    void option_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("none") << QStringList{"vantrel-desktop"} << false;
        QTest::newRow("--hidden") << QStringList{"vantrel-desktop", "--hidden"} << true;
        QTest::newRow("with Qt's own options")
            << QStringList{"vantrel-desktop", "-platform", "xcb", "--hidden"} << true;
        QTest::newRow("another word") << QStringList{"vantrel-desktop", "--hide"} << false;
    }

    void option()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, hidden);
        QCOMPARE(CommandLine::startsHidden(arguments), hidden);
        // Listed in the help, and never an answer that ends the process.
        QVERIFY(CommandLine::answer({"vantrel-desktop", "--help"})->contains(QStringLiteral("--hidden")));
        QCOMPARE(CommandLine::answer(arguments), std::nullopt);
    }

    // Whether the window may stay hidden, by what the session has and when.
    void trayHost_data()
    {
        QTest::addColumn<int>("panelAfterMs"); // -1: no panel at all
        QTest::addColumn<bool>("hostRegistered");
        QTest::addColumn<bool>("stayHidden");
        QTest::newRow("no tray host") << -1 << false << false;
        QTest::newRow("a tray host") << 0 << true << true;
        QTest::newRow("a tray host a moment later") << 400 << true << true;
        QTest::newRow("a watcher without a host") << 0 << false << false;
        QTest::newRow("a tray host too late") << 1500 << true << false;
    }

    void trayHost()
    {
        QFETCH(int, panelAfterMs);
        QFETCH(bool, hostRegistered);
        QFETCH(bool, stayHidden);
        std::unique_ptr<Panel> panel;
        if (panelAfterMs == 0) {
            panel = std::make_unique<Panel>(hostRegistered);
            QVERIFY(panel->start());
        } else if (panelAfterMs > 0) {
            QTimer::singleShot(panelAfterMs, this, [&panel, hostRegistered] {
                panel = std::make_unique<Panel>(hostRegistered);
                panel->start();
            });
        }
        QElapsedTimer clock;
        clock.start();
        const Outcome<bool> outcome = awaitTask(HiddenStart::trayHostAppears(1000ms, 100ms), 5s);
        QVERIFY(outcome.done);
        QCOMPARE(*outcome.value, stayHidden);
        // Shown only after the whole wait; hidden as soon as the host is there.
        if (!stayHidden) {
            QVERIFY(clock.elapsed() >= 1000);
        } else {
            QVERIFY(clock.elapsed() < 1000);
        }
        QTest::qWait(panelAfterMs > 1000 ? panelAfterMs - int(clock.elapsed()) + 50 : 0);
    }
};

int main(int argc, char* argv[])
{
    runOnOwnSessionBus(argc, argv);
    // No display: Qt's own tray check answers no, so the watcher alone decides.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestHiddenStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hiddenstart.moc"
