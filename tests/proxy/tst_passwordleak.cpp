// Runs every flow that handles the administrator password in a child process, with the shim
// commands and debug lines on, then searches everything captured for the password: the shims'
// argv log, the child's standard output and error (prints, debug lines, messages, notifications,
// failure texts) and every file under its HOME and temporary directory.
#include "TestSupport.h"
#include "desktop/Notifications.h"
#include "fixtures/RecordingMessenger.h"
#include "proxy/CoreController.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
    constexpr auto scenarioVariable = "VANTREL_LEAK_SCENARIO";
    const QString password = QStringLiteral("Vt-密码-Ünï çødé-7391");
    const QString wrongPassword = QStringLiteral("Wr-錯誤-Ωmega ß-4242");

    // Every message and notification also goes to standard error, which the outer run searches.
    class PrintingMessenger final : public Messenger
    {
    public:
        void toast(const QString& text) override { record("toast:" + text); }
        void success(const QString& text, std::chrono::milliseconds) override { record("success:" + text); }
        void error(const QString& text) override { record("error:" + text); }
        void info(const QString& text) override { record("info:" + text); }
        void busy(const QString& text) override { record("busy:" + text); }
        void dismiss() override { }

        QStringList calls;

    private:
        void record(const QString& line)
        {
            calls << line;
            qInfo().noquote() << "message" << line;
        }
    };

    QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
}

class TestLeakScenario : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyFlowWithThePassword()
    {
        const QString home = qEnvironmentVariable("HOME");
        const QString configDir = home + "/.vantrelConfig";
        QDir().mkpath(configDir);
        QVERIFY(QFile::copy(QStringLiteral(VANTREL_SHIMS_DIR "/vantrel"), configDir + "/vantrel"));
        QVERIFY(awaitTask(Preferences::obtain()).value);
        Preferences::instance()->setString(PrefKeys::configDir, configDir);

        Notifications::setPosterForTesting([](const Notification& n) {
            qInfo().noquote() << "notification" << n.identifier << n.title << n.subtitle << n.body;
        });
        NodeBloc bloc;
        bloc.add(AddNodeEvent{{{"203.0.113.1", "a.example", "node-pw", 443, "日本", "东京"},
            {"203.0.113.2", "b.example", "node-pw2", 443, "新加坡", "新加坡"}}});
        QTRY_COMPARE(bloc.state().nodeModel.size(), 2);
        PrintingMessenger messenger;
        MemoryCredentialStore store;
        std::function<void(QString)> confirm;
        CoreController controller(
            bloc, messenger, store, [&](auto onConfirm, auto) { confirm = onConfirm; }, linuxCommands, 100ms);
        QObject::connect(
            &controller, &CoreController::trayStateChanged, [](bool connected) { qInfo() << "tray" << connected; });
        const auto coreRunning
            = [&] { return !QDir(qEnvironmentVariable("SHIM_STATE") + "/cores").entryList(QDir::Files).isEmpty(); };
        int ended = 0;
        QObject::connect(&controller, &CoreController::coreEnded, [&ended] { ++ended; });

        // The prompt's test, refused and then accepted; the accepted one starts the core.
        QVERIFY(awaitTask(controller._vantrelStartBefore()).succeeded);
        QVERIFY(confirm);
        confirm(wrongPassword);
        QTRY_VERIFY(messenger.calls.contains("toast:管理员密码输入不正确"));
        confirm(password);
        QTRY_VERIFY(coreRunning());
        QTRY_VERIFY(bloc.state().connectStatus);

        // A switch: stop with the stored password, start again.
        QVERIFY(awaitTask(controller._switchNode()).succeeded);
        QTRY_COMPARE(ended, 1);
        QTRY_VERIFY(coreRunning());

        // A stop, and a core that fails at once.
        QCOMPARE(awaitTask(controller._killPid()).value, std::optional(QString("success")));
        QTRY_VERIFY(!coreRunning());
        QTRY_COMPARE(ended, 2);
        qputenv("SHIM_CORE_FAIL", "1");
        QVERIFY(awaitTask(controller._start(password)).succeeded);
        QCOMPARE(messenger.calls.filter("toast:开启失败+").size(), 1);
        // A stop that fails: nothing runs any more.
        QCOMPARE(awaitTask(controller._killPid()).value, std::optional(QString("fail")));
        // The monitors run their course: a poll still under way at the exit is reported as a leak.
        QTRY_VERIFY_WITH_TIMEOUT(controller.findChildren<TunnelMonitor*>().isEmpty(), 20000);
        Notifications::setPosterForTesting(nullptr);
    }
};

class TestPasswordLeak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void thePasswordAppearsNowhere()
    {
        QTemporaryDir root;
        const QString home = root.path() + "/home";
        const QString tmp = root.path() + "/tmp";
        const QString shimState = root.path() + "/shims";
        for (const QString& dir : {home, tmp, shimState}) {
            QVERIFY(QDir().mkpath(dir));
        }
        QVERIFY(writeFile(shimState + "/route",
            "1.0.0.0 via 192.0.2.1 dev eth0 src 192.0.2.10 uid 0\n1.0.0.0 dev utun0 src 198.18.0.1 uid 0\n"));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(scenarioVariable, "1");
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("TMPDIR", tmp);
        env.insert("PATH", QStringLiteral(VANTREL_SHIMS_DIR) + ":" + env.value("PATH"));
        env.insert("SHIM_LOG", shimState + "/log");
        env.insert("SHIM_STATE", shimState);
        env.insert("SHIM_ROUTE_SCRIPT", shimState + "/route");
        env.insert("SHIM_SUDO_SHA256", QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex());
        env.insert("QT_LOGGING_RULES", "*.debug=true");
        env.insert("QT_FORCE_STDERR_LOGGING", "1");

        QProcess child;
        child.setProcessEnvironment(env);
        child.setStandardOutputFile(tmp + "/stdout.txt");
        child.setStandardErrorFile(tmp + "/stderr.txt");
        // The scenario leads a process group of its own, and the group is ended with this test:
        // a check that fails partway leaves fake cores running that no one would stop.
        child.setChildProcessModifier([] { ::setpgid(0, 0); });
        child.start(QCoreApplication::applicationFilePath());
        QVERIFY(child.waitForStarted());
        const auto endGroup = qScopeGuard([&child, group = pid_t(child.processId())] {
            if (group > 0) {
                ::kill(-group, SIGKILL);
                child.waitForFinished(5000);
            }
        });
        QVERIFY(child.waitForFinished(120000));
        const QByteArray out = readAll(tmp + "/stdout.txt");
        const QByteArray err = readAll(tmp + "/stderr.txt");
        QVERIFY2(child.exitCode() == 0, (out + err).constData());

        // The capture is real: it holds the prints, debug lines, messages, notifications and argv.
        const QByteArray all = out + err;
        QVERIFY(all.contains("代理已开启"));
        QVERIFY(all.contains("QDEBUG") && all.contains("准备启动"));
        QVERIFY(all.contains("管理员密码输入不正确"));
        QVERIFY(all.contains("开启失败+"));
        QVERIFY(all.contains("代理已启动"));
        const QByteArray log = readAll(shimState + "/log");
        QVERIFY(log.contains("sudo --stdin ls"));
        QVERIFY(log.contains("sudo --stdin killall vantrel"));
        QVERIFY(log.contains("sudo --stdin ./vantrel -c latest.json"));

        QList<QByteArray> needles;
        for (const QString& secret : {password, wrongPassword}) {
            needles << secret.toUtf8() << secret.toLocal8Bit()
                    << QByteArray(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
        }
        int searched = 0;
        QDirIterator files(root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const QByteArray bytes = readAll(path);
            ++searched;
            for (const QByteArray& needle : needles) {
                QVERIFY2(!bytes.contains(needle), qPrintable("the password is in " + path));
            }
        }
        QVERIFY(searched >= 5); // stdout, stderr, the shim log, latest.json, the preferences
    }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(scenarioVariable)) {
        TestLeakScenario scenario;
        return QTest::qExec(&scenario, argc, argv);
    }
    TestPasswordLeak test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_passwordleak.moc"
