/*
 * Sends D-Bus signals to Login1WakeNotifier and counts how often it emits woken(). One connection
 * owns logind's bus name and another does not, so the table separates the sender from the sleeping
 * flag: only false from the owner of the name counts as a wake. The last test points the system
 * bus address at a socket that does not exist and expects neither signals nor output.
 */
#include "TestSupport.h"
#include "desktop/Login1WakeNotifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

namespace
{
    // Kept at namespace scope because a Qt message handler is a plain function pointer and cannot
    // carry state.
    QStringList s_messages;

    void collectMessages(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        s_messages << text;
    }

    // QVERIFY in a helper marks the test as failed but returns only from the helper.
    void sendPrepareForSleep(QDBusConnection& bus, bool sleeping)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(Login1WakeNotifier::path),
            QString::fromLatin1(Login1WakeNotifier::managerInterface), QString::fromLatin1(Login1WakeNotifier::member));
        signal << sleeping;
        QVERIFY(bus.send(signal));
    }
}

// logind's signal, sent on the suite's private session bus by a stand-in that owns logind's name.
class TestWakeNotifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected()) {
            QSKIP("no session bus: run the suite through scripts/test");
        }
    }

    void wokenOnlyByLogindAfterTheSleep_data()
    {
        QTest::addColumn<bool>("fromLogind");
        QTest::addColumn<bool>("sleeping");
        QTest::addColumn<int>("woken");
        QTest::newRow("wake") << true << false << 1;
        QTest::newRow("going to sleep") << true << true << 0;
        // Carries the same false as the first row, so the sender alone makes the difference.
        QTest::newRow("another sender") << false << false << 0;
    }
    void wokenOnlyByLogindAfterTheSleep()
    {
        QFETCH(bool, fromLogind);
        QFETCH(bool, sleeping);
        QFETCH(int, woken);
        // Connection names are shared across the process, so each row gets its own pair, such as
        // logind-wake and logind-wake-other.
        const QString name = QStringLiteral("logind-%1").arg(QTest::currentDataTag());
        QDBusConnection logind = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name + "-other");
        // A failed check leaves the name free for the next row.
        const auto release = qScopeGuard([&] {
            logind.unregisterService(QString::fromLatin1(Login1WakeNotifier::service));
            QDBusConnection::disconnectFromBus(name);
            QDBusConnection::disconnectFromBus(name + "-other");
        });
        QVERIFY(logind.registerService(QString::fromLatin1(Login1WakeNotifier::service)));

        Login1WakeNotifier notifier(QDBusConnection::sessionBus());
        QVERIFY(notifier.isListening());
        QSignalSpy spy(&notifier, &WakeNotifier::woken);
        sendPrepareForSleep(fromLogind ? logind : impostor, sleeping);
        // A signal that does count, sent after, bounds the wait for one that should not.
        sendPrepareForSleep(logind, true);
        QTest::qWait(200);
        QCOMPARE(spy.size(), woken);
    }

    // A machine without a system bus (a container, a minimal install): nothing happens, nothing is said.
    void withoutASystemBusItStaysSilent()
    {
        QTemporaryDir dir;
        // The directory is new and empty, so nothing can be listening at this path.
        ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + "/none").toLocal8Bit());
        PrintCapture printed;
        s_messages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectMessages);
        {
            Login1WakeNotifier notifier;
            QSignalSpy spy(&notifier, &WakeNotifier::woken);
            QTest::qWait(50);
            QVERIFY(!notifier.isListening());
            QCOMPARE(spy.size(), 0);
        }
        qInstallMessageHandler(previous);
        QCOMPARE(s_messages, QStringList());
        QCOMPARE(printed.lines(), QStringList());
    }
};

// A QCoreApplication is enough: the D-Bus signals need an event loop but no display.
QTEST_GUILESS_MAIN(TestWakeNotifier)
#include "tst_wakenotifier.moc"
