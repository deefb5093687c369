#include "TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>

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
    void signalRunsTheExitAction_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void signalRunsTheExitAction()
    {
        QFETCH(int, signal);
        Probe probe;
        QProcess& process = probe.process;
        const qint64 core = probe.core;
        QVERIFY2(core > 0, process.readAllStandardError().constData());
        QVERIFY(alive(core));

        ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.readAllStandardOutput(), QByteArray("stopping\nstopped\n"));
        QVERIFY(!alive(core));
    }

    void secondSignalEndsAtOnce()
    {
        ScopedEnv slow("PROBE_SLOW_STOP", QByteArray("60000"));
        Probe probe;
        QProcess& process = probe.process;
        QVERIFY(probe.core > 0);

        ::kill(pid_t(process.processId()), SIGTERM);
        QDeadlineTimer deadline(10000);
        while (!process.canReadLine() && !deadline.hasExpired()) {
            process.waitForReadyRead(100);
        }
        QCOMPARE(process.readLine(), QByteArray("stopping\n"));

        QElapsedTimer elapsed;
        elapsed.start();
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(10000));
        QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 128 + SIGINT);
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestSessionEnd)
#include "tst_sessionend.moc"
