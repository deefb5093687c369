/*
 * Posts notifications over the session bus and checks what a notification server receives. The
 * server is a separate recorder program that takes the standard service name and writes one JSON
 * object per line to a file in a temporary directory; the tests poll that file, because posting
 * and recording happen in different processes. The recorder is started once for the whole run, and
 * the last test kills it and starts it again. A session bus on which nobody owns the name yet is
 * needed, or the run is skipped or fails at the start.
 */
#include "TestSupport.h"
#include "desktop/Notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

class TestNotifications : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QProcess m_recorder;

    QString recordFile() const { return m_dir.path() + "/notifications.jsonl"; }

    // A file that does not exist yet gives an empty list, so callers can poll from the moment they
    // post. The piece after the final line break is empty and is skipped.
    QList<QJsonObject> records() const
    {
        QFile file(recordFile());
        QList<QJsonObject> out;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (!line.isEmpty()) {
                    out << QJsonDocument::fromJson(line).object();
                }
            }
        }
        return out;
    }

    static bool serverRunning()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications");
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected()) {
            QSKIP("no session bus: run through scripts/test, which starts a private one");
        }
        // With the name taken, the recorder could not receive the calls, and the test messages
        // would appear on somebody's desktop.
        QVERIFY2(!serverRunning(), "another notification server owns the name on this bus");
        m_recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_recorder.start(qEnvironmentVariable("VANTREL_NOTIFICATION_RECORDER"), {recordFile()});
        QVERIFY(m_recorder.waitForStarted());
        // A started process has not necessarily claimed its name yet, and a notification posted
        // before that would not be recorded.
        QTRY_VERIFY_WITH_TIMEOUT(serverRunning(), 10000);
        Notifications::setup("Vantrel_Test");
    }
    void cleanupTestCase()
    {
        // The recorder may not be running here, for instance when initTestCase() skipped before
        // starting it.
        if (m_recorder.state() != QProcess::NotRunning) {
            m_recorder.kill();
            m_recorder.waitForFinished();
        }
    }

    void postsTheSixNotificationsWithTheirFields()
    {
        // The count of 8 below holds only if the file starts empty.
        QFile::remove(recordFile());
        vantrelStartFailedNotification();
        // Posted twice on purpose: the second must replace the first although the two are
        // identical. The switch notification below is shown twice for the same reason.
        vantrelStartFailedNotification();
        vantrelStartSuccessNotification();
        vantrelCloseSuccessNotification();
        vantrelCloseFailedNotification();
        const Notification switched = Notifications::switchSuccess();
        switched.show();
        switched.show();
        Notifications::switchFailed().show();
        // Five calls of the free functions, two shows of the same object and one failed switch
        // make 8.
        QTRY_COMPARE(records().size(), 8);

        struct Expected
        {
            QString body;
            bool silent;
        };
        // The expected notifications in the order posted, separately for each identifier. Each
        // record takes the first entry of its list, so the order is checked within a group but not
        // between groups.
        QHash<QString, QList<Expected>> byIdentifier{
            {"start", {{"代理启动失败", true}, {"代理启动失败", true}, {"代理已启动", true}}},
            {"close", {{"代理已关闭", true}, {"代理关闭失败", true}}},
            {"switchOk", {{"代理已经切换!", false}, {"代理已经切换!", false}}},
            {"switchFail", {{"代理切换失败!", false}}},
        };
        // The group is worked out from the body. "代理已启动" does not begin with "代理启动", so it needs
        // its own comparison. An unexpected body ends up in the last group and fails on the text
        // or on the empty list.
        const auto kind = [](const QString& body) {
            if (body.startsWith("代理启动") || body == "代理已启动") {
                return QString("start");
            }
            if (body == "代理已关闭" || body == "代理关闭失败") {
                return QString("close");
            }
            return body == "代理已经切换!" ? QString("switchOk") : QString("switchFail");
        };

        // The server's id of the latest notification in each group, 0 before the first, which
        // stands for replacing nothing. In "start" the second record must name the first one's id
        // and the third the second's.
        QHash<QString, qint64> lastId;
        for (const QJsonObject& r : records()) {
            QCOMPARE(r["app_name"].toString(), QString("Vantrel_Test"));
            QCOMPARE(r["summary"].toString(), QString("Vantrel"));
            QVERIFY(r["actions"].toArray().isEmpty());
            QCOMPARE(r["expire_timeout"].toInt(), -1);
            const QString k = kind(r["body"].toString());
            // takeFirst() must not be called on an empty list, so one record too many in a group
            // has to stop the test here.
            QVERIFY2(!byIdentifier[k].isEmpty(), qPrintable(r["body"].toString()));
            const Expected e = byIdentifier[k].takeFirst();
            QCOMPARE(r["body"].toString(), e.body);
            const QJsonObject hints = r["hints"].toObject();
            // A silent notification asks for no sound and names none; the others name one. A
            // missing suppress-sound hint reads as false, so a notification with sound may leave
            // it out.
            QCOMPARE(hints.value("suppress-sound").toBool(), e.silent);
            QCOMPARE(hints.contains("sound-name"), !e.silent);
            // Each one replaces the one before it under the same identifier, in the order posted.
            QCOMPARE(r["replaces_id"].toInteger(), lastId.value(k, 0));
            lastId[k] = r["id"].toInteger();
        }
        // Entries left over would be notifications that never arrived in their group.
        for (const auto& rest : byIdentifier) {
            QVERIFY(rest.isEmpty());
        }
    }

    // The records are never checked for the identifier, so the exact values are compared on the
    // objects themselves. Nothing is posted here.
    void fieldsOfTheSwitchNotifications()
    {
        QCOMPARE(Notifications::switchSuccess(),
            (Notification{"vantrelSwitchSuccessNotification", "Vantrel", "", "代理已经切换!", false}));
        QCOMPARE(Notifications::switchFailed(),
            (Notification{"vantrelSwitchFailedNotification", "Vantrel", "", "代理切换失败!", false}));
    }

    void aMissingServerIsNoError()
    {
        // When the process dies, the bus gives up its name, and the wait below makes sure of that
        // before anything is posted.
        m_recorder.kill();
        m_recorder.waitForFinished();
        QTRY_VERIFY(!serverRunning());
        vantrelStartSuccessNotification();
        vantrelCloseFailedNotification();
        // Time for the failed calls to be answered. Nothing is asserted about them; the test only
        // has to get past this point.
        QTest::qWait(300);
        // The facility recovers once a server is back: the next one is shown.
        QFile::remove(recordFile());
        m_recorder.start(qEnvironmentVariable("VANTREL_NOTIFICATION_RECORDER"), {recordFile()});
        QVERIFY(m_recorder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(serverRunning(), 10000);
        vantrelStartSuccessNotification();
        // Exactly one: the two posted without a server must not have been kept and delivered late.
        // Their records would also show up in this count.
        QTRY_COMPARE(records().size(), 1);
        QCOMPARE(records()[0]["body"].toString(), QString("代理已启动"));
    }
};

QTEST_MAIN(TestNotifications)
#include "tst_notifications.moc"
