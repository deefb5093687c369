#include "TestSupport.h"
#include "app/SessionEnd.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace
{
    QString probe()
    {
        return buildDir() + QStringLiteral("/sessionend_probe");
    }

    bool alive(qint64 pid)
    {
        return ::kill(pid_t(pid), 0) == 0;
    }

    // The probe, started at once, and the pid of its stand-in core (or -1). The probe leads a
    // process group of its own: however the test ends, ending the group ends the probe and its core.
    class Probe final
    {
    public:
        Probe()
        {
            process.setChildProcessModifier([] { ::setpgid(0, 0); });
            process.start(probe(), {});
            if (!process.waitForStarted(5000)) {
                return;
            }
            m_group = pid_t(process.processId());
            QDeadlineTimer deadline(10000);
            while (!process.canReadLine() && !deadline.hasExpired()) {
                process.waitForReadyRead(100);
            }
            const QByteArray line = process.readLine().trimmed();
            core = line.startsWith("ready ") ? line.mid(6).toLongLong() : -1;
        }
        ~Probe()
        {
            if (m_group > 0) {
                ::kill(-m_group, SIGKILL);
                process.waitForFinished(5000);
            }
        }
        Q_DISABLE_COPY_MOVE(Probe)

        QProcess process;
        qint64 core = -1;

    private:
        pid_t m_group = 0;
    };
}

class TestSessionEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One signal, or the several of one log-out (a login manager sends SIGTERM and SIGHUP at
    // once), or a second one within the grace period (Ctrl-C twice; a SIGHUP seconds after a
    // SIGTERM) while the stop still runs: one exit action, which runs to its end.
    void signalsRunTheExitActionOnce_data()
    {
        QTest::addColumn<QList<int>>("sent");
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<QByteArray>("stopDelayMs");
        QTest::newRow("SIGTERM") << QList<int>{SIGTERM} << 0 << QByteArray("0");
        QTest::newRow("SIGHUP") << QList<int>{SIGHUP} << 0 << QByteArray("0");
        QTest::newRow("SIGINT") << QList<int>{SIGINT} << 0 << QByteArray("0");
        QTest::newRow("log-out") << QList<int>{SIGTERM, SIGHUP, SIGINT, SIGTERM} << 0 << QByteArray("1000");
        // Seconds apart, well inside the grace period.
        QTest::newRow("Ctrl-C twice, 1 s apart") << QList<int>{SIGINT, SIGINT} << 1000 << QByteArray("2500");
        QTest::newRow("SIGHUP 3 s after SIGTERM") << QList<int>{SIGTERM, SIGHUP} << 3000 << QByteArray("4500");
    }
    void signalsRunTheExitActionOnce()
    {
        QFETCH(QList<int>, sent);
        QFETCH(int, gapMs);
        QFETCH(QByteArray, stopDelayMs);
        ScopedEnv slow("PROBE_SLOW_STOP", stopDelayMs);
        Probe probe;
        QProcess& process = probe.process;
        const qint64 core = probe.core;
        QVERIFY2(core > 0, process.readAllStandardError().constData());
        QVERIFY(alive(core));

        for (qsizetype i = 0; i < sent.size(); ++i) {
            if (i > 0 && gapMs > 0) {
                QTest::qWait(gapMs);
            }
            ::kill(pid_t(process.processId()), sent.at(i));
        }
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.readAllStandardOutput(), QByteArray("stopping\nstopped\n"));
        QVERIFY(!alive(core));
    }

    // Only a repeat after the grace period ends the process at once, and only once the exit
    // action (its stop) has begun.
    void aRepeatAfterTheGracePeriodForcesTheExit()
    {
        ScopedEnv slow("PROBE_SLOW_STOP", QByteArray("60000"));
        Probe probe;
        QProcess& process = probe.process;
        QVERIFY(probe.core > 0);

        QElapsedTimer elapsed;
        elapsed.start();
        ::kill(pid_t(process.processId()), SIGTERM);
        QDeadlineTimer deadline(10000);
        while (!process.canReadLine() && !deadline.hasExpired()) {
            process.waitForReadyRead(100);
        }
        QCOMPARE(process.readLine(), QByteArray("stopping\n"));
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(!process.waitForFinished(1000));

        QTest::qWait(int(std::chrono::milliseconds(SessionEnd::gracePeriod).count() - elapsed.elapsed() + 200));
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 128 + SIGINT);
    }

    // A signal before the application exists waits for the exit action instead of killing; so
    // does a repeat past the grace period while start-up still blocks the loop (a hung keyring),
    // since no stop has begun yet.
    void aSignalBeforeTheApplicationWaitsForTheExitAction_data()
    {
        QTest::addColumn<int>("blockedMs");
        QTest::addColumn<int>("gapMs");
        QTest::newRow("two at once") << 300 << 0;
        const int grace = int(std::chrono::milliseconds(SessionEnd::gracePeriod).count());
        QTest::newRow("two past the grace period, loop blocked") << grace + 2500 << grace + 300;
    }
    void aSignalBeforeTheApplicationWaitsForTheExitAction()
    {
        QFETCH(int, blockedMs);
        QFETCH(int, gapMs);
        ScopedEnv early("PROBE_EARLY_WAIT", QByteArray::number(blockedMs));
        QProcess process;
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        process.start(probe(), {});
        QVERIFY(process.waitForStarted(5000));
        // However the test ends, the probe's group (it and its core) ends with it.
        const auto endGroup = qScopeGuard([group = pid_t(process.processId())] { ::kill(-group, SIGKILL); });
        QDeadlineTimer deadline(10000);
        while (!process.canReadLine() && !deadline.hasExpired()) {
            process.waitForReadyRead(100);
        }
        QCOMPARE(process.readLine(), QByteArray("catching\n"));
        ::kill(pid_t(process.processId()), SIGTERM);
        if (gapMs > 0) {
            QTest::qWait(gapMs);
        }
        ::kill(pid_t(process.processId()), SIGHUP);
        QVERIFY(process.waitForFinished(blockedMs + 10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines.at(0).startsWith("ready "));
        QCOMPARE(lines.mid(1), (QList<QByteArray>{"stopping", "stopped", ""}));
        QVERIFY(!alive(lines.at(0).mid(6).toLongLong()));
    }
};

QTEST_GUILESS_MAIN(TestSessionEnd)
#include "tst_sessionend.moc"
