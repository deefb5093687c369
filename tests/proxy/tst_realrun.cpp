// Runs the bundled core for real through the controller, with the real sudo, ps, killall and ip,
// inside a network namespace and a PID namespace that this test makes, so that neither the routing
// of the machine nor any process outside is touched. The core comes up only after a TLS handshake
// with its node, so the namespace has one: openssl's test server with a certificate from a test CA
// that the core, inside a mount namespace of its own, finds as the system's trust store.
#include "TestSupport.h"
#include "desktop/Notifications.h"
#include "fixtures/RecordingMessenger.h"
#include "fixtures/TestCa.h"
#include "proxy/CoreController.h"
#include "proxy/ShellRunner.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace
{
    constexpr auto insideVariable = "VANTREL_REALRUN_INSIDE";
    constexpr auto caVariable = "VANTREL_REALRUN_CA";
    constexpr auto nodeIp = "203.0.113.7";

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
        for (const char* tool : {"ip", "unshare", "sudo", "ps", "killall", "openssl", "ss", "mount"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty()) {
                QSKIP(qPrintable(QString("%1 is not installed").arg(tool)));
            }
        }
        const QString ns = QString("vantrel-realrun-%1").arg(QCoreApplication::applicationPid());
        if (!run("ip", {"netns", "add", ns})) {
            QSKIP("cannot make a network namespace here (ip netns add failed)");
        }
        const auto removeNamespace = qScopeGuard([&] {
            // The core's lock for the namespace lies in /run, named after the namespace's inode.
            const QString inode
                = QString::fromLatin1(run("stat", {"-L", "-c", "%i", "/run/netns/" + ns}).value_or("")).trimmed();
            if (!inode.isEmpty()) {
                QFile::remove("/run/vantrel-core-" + inode + ".lock");
            }
            run("ip", {"netns", "del", ns});
        });
        const auto inNs = [&](QStringList command) { return run("ip", QStringList{"netns", "exec", ns} + command); };
        QVERIFY(inNs({"ip", "link", "set", "lo", "up"}));
        // A default route of its own, so that "not yet" answers look as they do on a real machine.
        if (inNs({"ip", "link", "add", "eth-test", "type", "dummy"})) {
            QVERIFY(inNs({"ip", "addr", "add", "192.0.2.10/24", "dev", "eth-test"}));
            QVERIFY(inNs({"ip", "link", "set", "eth-test", "up"}));
            QVERIFY(inNs({"ip", "route", "add", "default", "via", "192.0.2.1"}));
        }

        // The node: a TLS server on an address of the namespace's own.
        QVERIFY(inNs({"ip", "addr", "add", QString(nodeIp) + "/32", "dev", "lo"}));
        QTemporaryDir pki;
        const auto ca = TestCa::create(pki.path(), nodeIp);
        QVERIFY(ca);
        QProcess node;
        node.setProcessChannelMode(QProcess::MergedChannels);
        node.start("ip",
            {"netns", "exec", ns, "openssl", "s_server", "-quiet", "-accept", QString(nodeIp) + ":443", "-cert",
                ca->certFile, "-key", ca->keyFile});
        QVERIFY(node.waitForStarted());
        const auto stopNode = qScopeGuard([&] {
            node.kill();
            node.waitForFinished();
        });
        QTRY_VERIFY_WITH_TIMEOUT(
            inNs({"ss", "-Hltn", "src", QString(nodeIp) + ":443"}).value_or("").contains(nodeIp), 10000);

        // The PID namespace ends with its first process, taking any core left behind with it; and
        // the first process ends with unshare, so killing the run on a timeout ends all of it.
        QProcess inside;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(insideVariable, "1");
        env.insert(caVariable, ca->caCertFile);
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
        // The core runs through sudo, which passes no SSL_CERT_FILE on: the test CA takes the
        // place of the system's trust store in this mount namespace only.
        QTemporaryDir trust;
        QVERIFY(QFile::copy(qEnvironmentVariable(caVariable), trust.filePath("ca-certificates.crt")));
        QVERIFY(run("mount", {"--bind", trust.path(), "/etc/ssl/certs"}));
        const auto unmount = qScopeGuard([] { run("umount", {"/etc/ssl/certs"}); });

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

        const NodeModel node{nodeIp, nodeIp, "pw", 443, "日本", "东京"};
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
