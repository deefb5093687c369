// The notifier chosen at start-up, on a session bus of the test's own: the tray icon's message where
// no notification server answers, the desktop's notifications where one does.
#include "TestSupport.h"
#include "desktop/Notifications.h"
#include "fixtures/RecordingTrayFacility.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace
{
    const QString server = QStringLiteral("org.freedesktop.Notifications");

    bool serverRunning()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(server);
    }
}

class TestNotifier : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    RecordingTrayFacility m_tray;

    QString recordFile() const { return m_dir.path() + "/notifications.jsonl"; }

    // Gives each record as "summary: body", the form used in the list of expected texts. A file
    // not yet written gives an empty list, so the result can be polled.
    QStringList recordedBodies() const
    {
        QFile file(recordFile());
        QStringList out;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (!line.isEmpty()) {
                    const QJsonObject r = QJsonDocument::fromJson(line).object();
                    out << r["summary"].toString() + ": " + r["body"].toString();
                }
            }
        }
        return out;
    }

    // Covers the ways to post: the free functions, a notification built by hand with a subtitle,
    // and a ready-made one. The order must match the expected list below.
    static void postSome()
    {
        vantrelStartSuccessNotification();
        vantrelCloseFailedNotification();
        Notification{"withSubtitle", "Vantrel", "日本-东京", "代理已经切换!", false}.show();
        Notifications::switchFailed().show();
    }

    // A subtitle goes in front of the body on a line of its own. Both notifiers must produce these
    // same texts.
    const QStringList shown{
        "Vantrel: 代理已启动", "Vantrel: 代理关闭失败", "Vantrel: 日本-东京\n代理已经切换!", "Vantrel: 代理切换失败!"};

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        // The first test needs a bus without a server; the second starts one for itself.
        QVERIFY(!serverRunning());
        Notifications::setup("Vantrel_Test");
    }

    void cleanup()
    {
        // The installed notifier was made from m_tray, so it is removed after each test before the
        // recorded calls are cleared.
        Notifications::install(nullptr);
        m_tray.clear();
    }

    void withoutAServerTheTrayIconShowsThem()
    {
        Notifications::install(Notifier::forDesktop(m_tray));
        postSome();
        QStringList expected;
        for (const QString& text : shown) {
            // The recording tray puts "message " in front of each text it is asked to show.
            expected << "message " + text;
        }
        QCOMPARE(m_tray.calls(), expected);
    }

    void withAServerTheDesktopShowsThem()
    {
        QProcess recorder;
        recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        recorder.start(qEnvironmentVariable("VANTREL_NOTIFICATION_RECORDER"), {recordFile()});
        QVERIFY(recorder.waitForStarted());
        // The check macros return from the function when they fail, so only a guard ends the
        // recorder on every path.
        const auto stop = qScopeGuard([&recorder] {
            recorder.kill();
            recorder.waitForFinished();
        });
        QTRY_VERIFY_WITH_TIMEOUT(serverRunning(), 10000);

        // Installed only once the server answers, because the choice between tray and desktop
        // depends on it.
        Notifications::install(Notifier::forDesktop(m_tray));
        postSome();
        // The recorder writes from another process, so its file is polled. The tray must have
        // stayed unused, or each message would appear twice.
        QTRY_COMPARE(recordedBodies(), shown);
        QCOMPARE(m_tray.calls(), QStringList());
    }
};

int main(int argc, char* argv[])
{
    // Has to come before the application object and any use of the session bus, since Qt keeps the
    // connection it first opens.
    runOnOwnSessionBus(argc, argv);
    QCoreApplication app(argc, argv);
    TestNotifier test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notifier.moc"
