// Runs the reference core for real through the controller, with the real sudo, ps, killall and ip,
// inside a network namespace and a PID namespace that this test makes, so that neither the routing
// of the machine nor any process outside is touched.
#include "TestSupport.h"
#include "desktop/Notifications.h"
#include "fixtures/RecordingMessenger.h"
#include "proxy/CoreController.h"
#include "proxy/ShellRunner.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

namespace
{
    constexpr auto insideVariable = "VANTREL_REALRUN_INSIDE";

    // Runs a command to its end; standard output, or nothing when it fails.
    std::optional<QByteArray> run(const QString& program, const QStringList& arguments, int timeoutMs = 30000)
    {
        QProcess p;
        p.start(program, arguments);
        if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            return std::nullopt;
        }
        return p.readAllStandardOutput();
    }

    QByteArray routingState()
    {
        return run("ip", {"route", "show", "table", "all"}).value_or("<failed>") + "\n--\n"
            + run("ip", {"-o", "link", "show"}).value_or("<failed>");
    }
}

// The outer run: makes the namespaces, runs the inside part in them, removes them whatever happens.
class TestRealRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startFindAndStopTheReferenceCore()
    {
        if (geteuid() != 0) {
            QSKIP("needs root to make a network namespace and run sudo for real");
        }
        if (!QFile::exists("/dev/net/tun")) {
            QSKIP("no /dev/net/tun: the reference core cannot make its TUN interface here");
        }
        for (const char* tool : {"ip", "unshare", "sudo", "ps", "killall"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty()) {
                QSKIP(qPrintable(QString("%1 is not installed").arg(tool)));
            }
        }
        const QString ns = QString("vantrel-realrun-%1").arg(QCoreApplication::applicationPid());
        if (!run("ip", {"netns", "add", ns})) {
            QSKIP("cannot make a network namespace here (ip netns add failed)");
        }
        const auto removeNamespace = qScopeGuard([&] { run("ip", {"netns", "del", ns}); });
        const auto inNs = [&](QStringList command) { return run("ip", QStringList{"netns", "exec", ns} + command); };
        QVERIFY(inNs({"ip", "link", "set", "lo", "up"}));
        // A default route of its own, so that "not yet" answers look as they do on a real machine.
        if (inNs({"ip", "link", "add", "eth-test", "type", "dummy"})) {
            QVERIFY(inNs({"ip", "addr", "add", "192.0.2.10/24", "dev", "eth-test"}));
            QVERIFY(inNs({"ip", "link", "set", "eth-test", "up"}));
            QVERIFY(inNs({"ip", "route", "add", "default", "via", "192.0.2.1"}));
        }

        // The PID namespace ends with its first process, taking any core left behind with it; and
        // the first process ends with unshare, so killing the run on a timeout ends all of it.
        QProcess inside;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(insideVariable, "1");
        inside.setProcessEnvironment(env);
        inside.setProcessChannelMode(QProcess::MergedChannels);
        inside.start("ip",
            {"netns", "exec", ns, "unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                QCoreApplication::applicationFilePath()});
        QVERIFY(inside.waitForStarted());
        const bool ended = inside.waitForFinished(120000);
        if (!ended) {
            inside.kill();
            inside.waitForFinished();
        }
        const QByteArray output = inside.readAll();
        qInfo().noquote() << "inside the namespace:\n" << output;
        QVERIFY(ended);
        QCOMPARE(inside.exitStatus(), QProcess::NormalExit);
        QCOMPARE(inside.exitCode(), 0);
        QVERIFY(output.contains("PASS   : TestRealRunInside::startFindAndStop()"));
    }
};

// The inside run: the controller with the real commands, the reference core and the real period.
class TestRealRunInside : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startFindAndStop()
    {
        TempHome home;
        QDir().mkpath(home.configDir());
        const QString core = home.configDir() + "/vantrel";
        QVERIFY(QFile::copy(buildDir() + "/core/vantrel", core));
        QVERIFY(QFile::setPermissions(core, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        Preferences::instance()->setString(PrefKeys::configDir, home.configDir());

        const QByteArray before = routingState();
        QVERIFY(!before.contains("utun"));

        QList<Notification> notifications;
        Notifications::setPosterForTesting([&](const Notification& n) { notifications << n; });
        const auto unhook = qScopeGuard([] { Notifications::setPosterForTesting(nullptr); });

        const NodeModel node{"203.0.113.7", "real.example", "pw", 443, "日本", "东京"};
        NodeBloc bloc;
        bloc.add(AddNodeEvent{{node}});
        QTRY_COMPARE(bloc.state().nodeModel.size(), 1);
        RecordingMessenger messenger;
        MemoryCredentialStore store;
        QVERIFY(awaitTask(store.write(PrefKeys::passwd, "stored-password")).succeeded);
        QList<bool> trays;
        int prompts = 0;
        CoreController controller(
            bloc, messenger, store, [&](auto, auto) { ++prompts; }, linuxCommands);
        connect(&controller, &CoreController::trayStateChanged, this, [&](bool c) { trays << c; });
        // The monitor deletes itself once its polls are through; the count is kept as it goes.
        bool monitorStarted = false;
        int polls = 0;
        connect(&controller, &CoreController::monitorStarted, this, [&](TunnelMonitor* m) {
            monitorStarted = true;
            connect(m, &TunnelMonitor::finished, this, [&polls, m] { polls = m->polls(); });
        });

        QVERIFY(awaitTask(controller._vantrelStartBefore()).succeeded);
        QCOMPARE(prompts, 0);
        QTRY_VERIFY_WITH_TIMEOUT(bloc.state().connectStatus, 13000);
        QVERIFY(monitorStarted);
        QTRY_VERIFY(polls > 0);
        QVERIFY(polls <= 11);
        QCOMPARE(bloc.state().connectedNode, node);
        QVERIFY(messenger.calls().contains("toast:已开启"));
        QCOMPARE(trays.last(), true);
        QCOMPARE(notifications.last().body, QString("代理已启动"));
        QVERIFY(run("ip", {"route", "get", "1"}).value_or("").contains("utun"));
        QCOMPARE(awaitTask(controller._existVantrel()).value, std::optional(true));

        QSignalSpy ended(&controller, &CoreController::coreEnded);
        QCOMPARE(awaitTask(controller._killPid()).value, std::optional(QString("success")));
        // The start ends with its core; the client stopped it, so that is no failure.
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
        QCOMPARE(messenger.calls().filter("开启失败+"), QStringList());
        QCOMPARE(awaitTask(controller._existVantrel()).value, std::optional(false));
        QTRY_COMPARE_WITH_TIMEOUT(routingState(), before, 5000);
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(insideVariable)) {
        TestRealRunInside inside;
        return QTest::qExec(&inside, argc, argv);
    }
    TestRealRun outer;
    return QTest::qExec(&outer, argc, argv);
}

#include "tst_realrun.moc"
