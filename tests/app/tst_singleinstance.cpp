/*
 * Plays both sides of the single-client socket: some tests listen in this process and start the
 * real executable against it, others start the executable twice and watch how the launches end.
 * Before each test a new home and runtime directory are made, and the runtime directory goes into
 * this process's environment as well as the child's, so that both work out the same socket path. A
 * test that listens here has to keep its event loop turning while the child waits, since the
 * answer comes from this thread. The directory tests then change the runtime and temporary
 * directories and check where the socket lands and with what owner and mode.
 */
#include "TestSupport.h"
#include "app/SingleInstance.h"
#include "desktop/WindowController.h"
#include "fixtures/Shims.h"

#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <QScopeGuard>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    // A socket file nobody listens on: what a crashed client leaves behind.
    bool leaveStaleSocket(const QString& path)
    {
        // The address starts out zeroed, so the bytes after the copied name already end the
        // string.
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // bind() creates the socket file, but without listen() a connection to it is refused.
        // Closing the descriptor does not remove the file, and that is the stale state wanted
        // here.
        const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0) {
            close(fd);
        }
        // False also when something already exists at the path, because bind() then fails.
        // staleSocketIsReplaced() allows for that on its second call.
        return bound && QFileInfo::exists(path);
    }
}

class TestSingleInstance : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<ScopedEnv> m_runtimeEnv;

    // The environment is copied at the time of the call, so a change to this process's environment
    // must come before startClient() to reach the client. XDG_CONFIG_HOME is set beside HOME
    // because an inherited value would lead the client to the real configuration.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", m_home->path());
        env.insert("XDG_CONFIG_HOME", m_home->path() + "/.config");
        env.insert("XDG_RUNTIME_DIR", m_runtime->path());
        return env;
    }

    // The caller owns the process and must keep it alive for as long as the client is needed. A
    // failed QVERIFY in here leaves just this helper: the failure is recorded, but the calling
    // test runs on.
    void startClient(QProcess& client, bool quitAfterFirstFrame = false)
    {
        QProcessEnvironment env = clientEnvironment();
        if (quitAfterFirstFrame) {
            env.insert("VANTREL_QUIT_AFTER_FIRST_FRAME", "1");
        }
        client.setProcessEnvironment(env);
        client.start(buildDir() + "/vantrel-desktop");
        QVERIFY(client.waitForStarted());
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_runtime = std::make_unique<QTemporaryDir>();
        // The runtime directory has to be closed to group and others, or socketPath() passes it
        // over for a fallback, as onlyAPrivateDirectoryIsUsed() checks.
        QVERIFY(QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_runtimeEnv = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", m_runtime->path().toLocal8Bit());
    }

    void cleanup()
    {
        // The variable goes first, so that it does not name a directory already deleted.
        m_runtimeEnv.reset();
        m_runtime.reset();
        m_home.reset();
    }

    // This process is the running client; the real executable is the second launch.
    void secondLaunchShowsTheRunningWindow()
    {
        const QString path = SingleInstance::socketPath();
        // If this fails, the child would look for another socket and the rest of the test would
        // prove nothing.
        QVERIFY2(path.startsWith(m_runtime->path() + "/"), qPrintable(path));
        QWidget window;
        WindowController controller(&window);
        SingleInstance first(path);
        QVERIFY(first.listen());
        // The window is never shown directly in this test, so its becoming visible shows that the
        // request came through the socket and reached focus().
        connect(&first, &SingleInstance::activationRequested, &controller, &WindowController::focus);
        QVERIFY(!window.isVisible());

        QProcess second;
        startClient(second);
        // Polling runs this process's event loop, which has to accept and answer the second
        // launch. A plain waitForFinished() would block that loop and leave the request
        // unanswered.
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 10000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(window.isVisible());
        // Nothing of the start-up ran in the second launch: no window, no installer.
        QCOMPARE(second.readAllStandardOutput(), QByteArray());
        QVERIFY(!QFileInfo::exists(m_home->configDir()));
    }

    void twoRealClients()
    {
        // The first client's exit stops the core with killall; only the stand-ins may run it.
        ShimEnvironment shims;
        shims.acceptPassword(std::nullopt);
        QProcess first;
        startClient(first);
        const QString path = SingleInstance::socketPath();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path), 10000);
        QByteArray out;
        // Each read empties the pipe, so the pieces are added up until the marker is complete,
        // even if it arrives split in two.
        QTRY_VERIFY_WITH_TIMEOUT((out += first.readAllStandardOutput()).contains("waitUntilReadyToShow"), 10000);

        QProcess second;
        startClient(second);
        // Blocking is fine here: the client that must answer is another process with its own loop.
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(!second.readAllStandardOutput().contains("waitUntilReadyToShow"));
        QCOMPARE(first.state(), QProcess::Running);

        // terminate() sends SIGTERM. The exit code of 0 below shows that the client caught it and
        // left in order.
        first.terminate();
        QVERIFY(first.waitForFinished());
        QCOMPARE(first.exitCode(), 0);
        // The count takes in both launches, so the second one ended without stopping the core that
        // the first was using.
        QCOMPARE(shims.count("sudo --stdin killall vantrel"), 1);
    }

    // A crashed client's socket file neither blocks a new launch nor a new server.
    void staleSocketIsReplaced()
    {
        const QString path = SingleInstance::socketPath();
        QVERIFY(leaveStaleSocket(path));
        // Nobody listens, so the attempt must report that no client is running. Only then does the
        // launch below have a reason to go on.
        QVERIFY(!SingleInstance::activateRunning(path, std::chrono::milliseconds(200)));

        QProcess client;
        // With no other client to end it, this one quits by itself after its first frame, which
        // also proves that it got past the stale socket and opened a window.
        startClient(client, true);
        QVERIFY(client.waitForFinished(30000));
        QCOMPARE(client.exitCode(), 0);
        QVERIFY(client.readAllStandardOutput().contains("first-frame-ns "));

        // The client may have removed its socket file on exit or left it. In the first case a new
        // stale one is made; in the second bind() fails but the file is there. Either way listen()
        // finds the path taken.
        QVERIFY(leaveStaleSocket(path) || QFileInfo::exists(path));
        SingleInstance server(path);
        QVERIFY(server.listen());
        QVERIFY(server.isListening());
    }

    void onlyRequestsToShowAreAnswered()
    {
        const QString path = SingleInstance::socketPath();
        SingleInstance first(path);
        QVERIFY(first.listen());
        QSignalSpy requests(&first, &SingleInstance::activationRequested);
        QLocalSocket other;
        other.connectToServer(path);
        QVERIFY(other.waitForConnected(1000));
        other.write("hello\n");
        // The server lives in this thread, so it reads the text and drops the connection only
        // while the event loop runs.
        QTRY_COMPARE(other.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(requests.size(), 0);

        SingleInstance second(path);
        QVERIFY(!second.listen()); // the first is alive
    }

    // A kind that starts with 0 is an octal mode, the others name a case that the test builds by
    // hand. In the refused rows one property is off at a time, so a failure points to the check
    // concerned.
    void onlyAPrivateDirectoryIsUsed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("used");
        QTest::newRow("user-only") << "private" << true;
        QTest::newRow("open to others") << "open" << false;
        QTest::newRow("readable by others") << "0755" << false;
        QTest::newRow("readable by the group") << "0750" << false;
        QTest::newRow("open to the group") << "0770" << false;
        QTest::newRow("link to a private directory") << "link" << false;
        QTest::newRow("another user's") << "foreign" << false;
        QTest::newRow("missing") << "missing" << false;
    }

    void onlyAPrivateDirectoryIsUsed()
    {
        QFETCH(QString, kind);
        QFETCH(bool, used);
        QTemporaryDir parent;
        QString runtime = parent.path() + "/runtime";
        QVERIFY(QDir().mkdir(runtime));
        // mkdir() is subject to the umask, so the mode is set outright before a row changes it.
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
        if (kind == "open") {
            QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0777) == 0);
        } else if (kind.startsWith('0')) {
            QVERIFY(::chmod(QFile::encodeName(runtime).constData(), mode_t(kind.toUInt(nullptr, 8))) == 0);
        } else if (kind == "link") {
            // The target stays at 0700 and belongs to this user, so being a link is the sole
            // ground for refusing it.
            QVERIFY(QFile::link(runtime, parent.path() + "/link"));
            runtime = parent.path() + "/link";
        } else if (kind == "foreign") {
            if (geteuid() != 0) {
                QSKIP("needs root to give a directory to another user");
            }
            // The mode is still 0700 here, which leaves the owner as the only difference.
            QVERIFY(::chown(QFile::encodeName(runtime).constData(), 65534, 65534) == 0);
        } else if (kind == "missing") {
            runtime = parent.path() + "/none";
        }
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
        const QString path = SingleInstance::socketPath();
        // Checked in both directions: a private directory must be used, and any other row must
        // lead elsewhere.
        QCOMPARE(path.startsWith(runtime + "/"), used);
        if (!used && !path.isEmpty()) {
            // The fallback: a directory of this user's own, closed to others.
            struct stat info
            {
            };
            // lstat() looks at the name itself, so a link in the fallback's place would show its
            // own data and not its target's.
            QVERIFY(lstat(QFile::encodeName(QFileInfo(path).path()).constData(), &info) == 0);
            QCOMPARE(info.st_uid, geteuid());
            // The mask keeps the bits of group and others: 0700 gives 0, while 0750 would give
            // 050.
            QCOMPARE(info.st_mode & 077, 0u);
        }
    }

    // Without a runtime directory the socket lives in a directory of the user's own under the
    // temporary directory; when that name is taken by someone else, under the configuration
    // directory. One client per user holds in every case.
    void temporaryDirectoryFallback_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("where");
        QTest::newRow("none yet") << "missing" << "tmp";
        QTest::newRow("own, open to others: closed again") << "0755" << "tmp";
        QTest::newRow("own, open to the group: closed again") << "0770" << "tmp";
        QTest::newRow("planted by another user") << "foreign" << "config";
        QTest::newRow("a link") << "link" << "config";
        QTest::newRow("a file") << "file" << "config";
    }
    void temporaryDirectoryFallback()
    {
        QFETCH(QString, kind);
        QFETCH(QString, where);
        QTemporaryDir tmp;
        ScopedEnv tmpEnv("TMPDIR", tmp.path().toLocal8Bit());
        ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
        // The user's id is part of the name, so users who share a temporary directory get separate
        // ones: id 1000 gives vantrel-desktop-1000.
        const QString own = tmp.path() + QStringLiteral("/vantrel-desktop-%1").arg(geteuid());
        const QByteArray ownName = QFile::encodeName(own);
        if (kind.startsWith('0')) {
            const mode_t mode = mode_t(kind.toUInt(nullptr, 8));
            QVERIFY(::mkdir(ownName.constData(), mode) == 0);
            // The umask may have taken bits from mkdir(): under 022, 0770 becomes 0750. chmod()
            // restores the mode that the row is about.
            QVERIFY(::chmod(ownName.constData(), mode) == 0);
        } else if (kind == "foreign") {
            if (geteuid() != 0) {
                QSKIP("needs root to give a directory to another user");
            }
            QVERIFY(::mkdir(ownName.constData(), 0700) == 0);
            QVERIFY(::chown(ownName.constData(), 65534, 65534) == 0);
        } else if (kind == "link") {
            QVERIFY(QDir().mkdir(tmp.path() + "/elsewhere"));
            QVERIFY(QFile::link(tmp.path() + "/elsewhere", own));
        } else if (kind == "file") {
            QFile file(own);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        const QString path = SingleInstance::socketPath();
        // A directory of the user's own is kept and repaired, while a name held by a link, a file
        // or another user is left alone and the configuration directory serves instead.
        const QString expected = where == "tmp" ? own : m_home->configDir() + "/run";
        QCOMPARE(QFileInfo(path).path(), expected);
        struct stat info
        {
        };
        QVERIFY(lstat(QFile::encodeName(expected).constData(), &info) == 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_uid, geteuid());
        // The whole mode is compared, special bits included, so the 0755 and 0770 rows pass only
        // if the directory was really closed again.
        QCOMPARE(info.st_mode & 07777, 0700u);
        SingleInstance server(path);
        QVERIFY(server.listen());
        // Listening there: this very thread cannot answer, but a later launch finds it.
        QCOMPARE(SingleInstance::activate(path, std::chrono::milliseconds(50)), SingleInstance::Activation::NoAnswer);
    }

    // A first client that no longer answers (stopped, hung) is not joined by a second one on the
    // same files: the second launch says so and ends with an error.
    void aFirstClientThatDoesNotAnswerIsReported()
    {
        ShimEnvironment shims;
        shims.acceptPassword(std::nullopt);
        QProcess first;
        startClient(first);
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += first.readAllStandardOutput()).contains("waitUntilReadyToShow"), 10000);
        // A stopped process does not act on SIGTERM until it continues, so SIGCONT has to come
        // first. The guard is declared after the process and therefore runs before it is
        // destroyed, also when a check fails.
        const auto endFirst = qScopeGuard([&first] {
            ::kill(pid_t(first.processId()), SIGCONT);
            first.terminate();
            first.waitForFinished();
        });
        // The kernel keeps the stopped client's socket open, so a connection still succeeds but no
        // reply follows. That is what sets this case apart from a stale file.
        QVERIFY(::kill(pid_t(first.processId()), SIGSTOP) == 0);

        QProcess second;
        startClient(second);
        QVERIFY(second.waitForFinished(20000));
        const QByteArray said = second.readAllStandardOutput();
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        // An error code, unlike the 0 of a launch that handed over to a running client.
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(said.contains("does not answer"), said.constData());
        QVERIFY(!said.contains("waitUntilReadyToShow"));
    }
};

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
