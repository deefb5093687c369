/*
 * Runs the launch-time installer against temporary homes and checks which files arrive, with which
 * permissions, and what is printed when it cannot work. Each test makes a TempHome and a
 * PrintCapture, changes HOME, PATH or VANTREL_ASSETS through ScopedEnv where needed, then runs the
 * installer. Successful runs mostly go through install and verifyInstalled; the refusals await the
 * task directly, because they print a message and no exit code of the permission command. In those
 * cases the task itself still succeeds, so the printed line is the sign of failure.
 */
#include "TestSupport.h"
#include "app/FileCopier.h"
#include "app/InitBeforeLaunch.h"
#include "settings/PrefKeys.h"
#include "settings/Resources.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace
{
    // Reads the file through the hash piece by piece. A file that cannot be opened gives an empty
    // result, which equals no real digest, as those have 64 hex characters.
    QByteArray digest(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        return hash.result().toHex();
    }

    const QStringList installed{"vantrel", "geo.mmdb", "site.dat", "vantrel.db"};

    // Copies the built resources (the tree the test environment names) so that a test may take one away.
    // Only a tree that holds a core: run outside CTest, with no VANTREL_ASSETS, "/." would copy the
    // whole file system.
    bool copyBuiltTree(const QString& to)
    {
        const QString from = qEnvironmentVariable("VANTREL_ASSETS");
        if (from.isEmpty() || !QFileInfo(from + "/bin/apple/vantrel").isFile()) {
            qWarning("VANTREL_ASSETS names no built resources: run this test through ctest");
            return false;
        }
        // The "/." suffix copies the contents of the tree into the existing directory, not the
        // tree as a subdirectory. -a keeps the permission bits, and a cp that cannot start gives a
        // negative value, so it counts as failure too.
        return QProcess::execute("cp", {"-a", from + "/.", to}) == 0;
    }
}

class TestInstaller : public QObject
{
    Q_OBJECT

private:
    // Runs the installer and waits for the permission command's three printed lines.
    void install(int chmodRunsBefore = 0)
    {
        // The task ends before the permission command has reported, hence the second wait. Each
        // successful command prints its exit code as a line "0", and the count must exceed the
        // runs already captured: a second install in one test passes 1 and so waits for two such
        // lines.
        const auto outcome = awaitTask(InitBeforeLaunch(std::make_shared<PlatformFileCopier>()).macosLinuxInit());
        QVERIFY2(outcome.done && outcome.succeeded, qPrintable(outcome.error));
        QTRY_VERIFY_WITH_TIMEOUT(PrintCapture::lines().count("0") > chmodRunsBefore, 10000);
    }

    // Compares each installed file with its resource as Resources::path finds it now, so a test
    // that redirects VANTREL_ASSETS must call this while its ScopedEnv is alive. Only the file
    // name is kept: "data/site.dat" is expected as "site.dat" directly in dir.
    void verifyInstalled(const QString& dir)
    {
        for (const QString& resource : InitBeforeLaunch::resources) {
            const QString target = dir + "/" + QFileInfo(resource).fileName();
            QVERIFY2(QFileInfo::exists(target), qPrintable(target));
            QCOMPARE(digest(target), digest(Resources::path(resource)));
            QCOMPARE(QFileInfo(target).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
        }
        QVERIFY(QFileInfo(dir + "/vantrel").isExecutable());
        QCOMPARE(QFileInfo(dir).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    }

private Q_SLOTS:
    void firstLaunchOnACleanAccount()
    {
        TempHome home;
        PrintCapture prints;
        install();
        verifyInstalled(home.configDir());
        QCOMPARE(Preferences::instance()->getString(PrefKeys::configDir), std::optional<QString>(home.configDir()));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::nullopt);
        // stdout, exit code, stderr of the permission command, each on its own line
        const int code = prints.lines().indexOf("0");
        // With the captured lines "", "0", "" the code is at index 1, and both neighbours exist.
        // The check guards the two index accesses below, and also fails if no "0" was found, since
        // indexOf then gives -1.
        QVERIFY(code >= 1 && code + 1 < prints.lines().size());
        QCOMPARE(prints.lines()[code - 1], QString());
        QCOMPARE(prints.lines()[code + 1], QString());
    }

    void everyLaunchReplacesTheFiles()
    {
        TempHome home;
        PrintCapture prints;
        install();
        QVERIFY(writeFile(home.configDir() + "/vantrel.db", "a fetched list that the next launch replaces"));
        // Takes the execute bit away, so the second install has to restore the mode as well as the
        // content.
        QFile::setPermissions(home.configDir() + "/vantrel", QFile::ReadOwner | QFile::WriteOwner);

        install(1);
        verifyInstalled(home.configDir());
        QCOMPARE(prints.lines().count("0"), 2);
    }

    // The kernel's copy works within one file system; across two the installer copies itself.
    void resourcesOnAnotherFileSystem()
    {
        if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
            QSKIP("no tmpfs at /dev/shm");
        }
        TempHome home;
        PrintCapture prints;
        QTemporaryDir assets(QStringLiteral("/dev/shm/vantrel-assets-XXXXXX"));
        QVERIFY(copyBuiltTree(assets.path()));
        QFile big(assets.path() + "/bin/apple/vantrel");
        QVERIFY(big.open(QIODevice::Append));
        // Adds 3145745 bytes. The file must be closed before the install, so that buffered bytes
        // are on disk when it is copied and hashed.
        big.write(QByteArray(3 * 1024 * 1024 + 17, '\x7f')); // several buffers' worth, not a round size
        big.close();
        const ScopedEnv resources("VANTREL_ASSETS", assets.path().toLocal8Bit());
        install();
        verifyInstalled(home.configDir());
    }

    void homeWithTrailingSlashIsUsedAsWritten()
    {
        TempHome home;
        PrintCapture prints;
        {
            const ScopedEnv slashed("HOME", (home.path() + "/").toLocal8Bit());
            install();
        }
        // The stored text keeps the double slash, while the file system treats it as one, so the
        // files are found under home.configDir() below.
        QCOMPARE(Preferences::instance()->getString(PrefKeys::configDir),
            std::optional<QString>(home.path() + "//.vantrelConfig"));
        verifyInstalled(home.configDir());
    }

    void anUnreadableResourceWritesNothing_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<bool>("asDirectory");
        QTest::newRow("site.dat missing") << QString("data/site.dat") << false;
        QTest::newRow("core missing") << QString("bin/apple/vantrel") << false;
        // A directory at this path exists but cannot be read as a file, so a mere existence check
        // would let it through.
        QTest::newRow("database is a directory") << QString("data/vantrel.db") << true;
    }

    void anUnreadableResourceWritesNothing()
    {
        QFETCH(QString, resource);
        QFETCH(bool, asDirectory);
        TempHome home;
        PrintCapture prints;
        QTemporaryDir assets;
        QVERIFY(copyBuiltTree(assets.path()));
        QVERIFY(QFile::remove(assets.path() + "/" + resource));
        if (asDirectory) {
            QVERIFY(QDir().mkpath(assets.path() + "/" + resource));
        }
        const ScopedEnv resources("VANTREL_ASSETS", assets.path().toLocal8Bit());
        // Stands for the result of an earlier launch, which a failed install must leave as it is.
        Preferences::instance()->setString(PrefKeys::configDir, "/earlier/launch");

        const auto outcome = awaitTask(InitBeforeLaunch(std::make_shared<PlatformFileCopier>()).macosLinuxInit());
        QVERIFY(outcome.succeeded);
        QVERIFY(!QFileInfo::exists(home.configDir()));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::configDir), std::optional<QString>("/earlier/launch"));
        // One line in all also shows that the permission command did not report, as it would add
        // three of its own.
        QCOMPARE(prints.lines().size(), 1);
        QVERIFY2(prints.lines().first().contains("assets/" + resource), qPrintable(prints.lines().first()));
    }

    void withoutHomeNothingIsWritten_data()
    {
        QTest::addColumn<bool>("unset");
        QTest::newRow("unset") << true;
        QTest::newRow("empty") << false;
    }

    void withoutHomeNothingIsWritten()
    {
        QFETCH(bool, unset);
        TempHome home;
        PrintCapture prints;
        QTemporaryDir cwd;
        const QString oldCwd = QDir::currentPath();
        // An empty HOME joined with "/.vantrelConfig" would point at the root directory, and a
        // relative path would land in the current one. The test therefore moves to an empty
        // directory and checks both places.
        QDir::setCurrent(cwd.path());
        const ScopedEnv noHome("HOME", unset ? std::nullopt : std::optional<QByteArray>(""));
        const auto outcome = awaitTask(InitBeforeLaunch(std::make_shared<PlatformFileCopier>()).macosLinuxInit());
        // Restored before the checks, because a failing check returns from the test at once.
        QDir::setCurrent(oldCwd);
        QVERIFY(outcome.succeeded);
        QVERIFY(!QFileInfo::exists("/.vantrelConfig"));
        QVERIFY(QDir(cwd.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::configDir), std::nullopt);
        QCOMPARE(prints.lines().size(), 1);
        QVERIFY(prints.lines().first().contains("HOME"));
    }

    void anUnwritableHomeIsPrinted()
    {
        TempHome home;
        PrintCapture prints;
        QFile blocker(home.path() + "/not-a-dir");
        QVERIFY(writeFile(blocker.fileName()));
        // A regular file as HOME makes creating a directory below it fail even for root, whom
        // permission bits would not stop.
        const ScopedEnv fileAsHome("HOME", blocker.fileName().toLocal8Bit());
        const auto outcome = awaitTask(InitBeforeLaunch(std::make_shared<PlatformFileCopier>()).macosLinuxInit());
        QVERIFY(outcome.succeeded);
        QCOMPARE(prints.lines().size(), 1);
        QVERIFY(prints.lines().first().contains("not-a-dir"));
    }

    void aRunningCoreIsReplacedWithoutHarm()
    {
        TempHome home;
        PrintCapture prints;
        // A real executable in the core's place that touches no network: the point is the busy file.
        QTemporaryDir assets;
        QVERIFY(copyBuiltTree(assets.path()));
        // QFile::copy does not overwrite an existing file, so the built core has to go first.
        QFile::remove(assets.path() + "/bin/apple/vantrel");
        QVERIFY(QFile::copy("/bin/sleep", assets.path() + "/bin/apple/vantrel"));
        const ScopedEnv resources("VANTREL_ASSETS", assets.path().toLocal8Bit());
        install();
        QProcess core;
        core.setWorkingDirectory(home.configDir());
        core.start("./vantrel", {"600"});
        QVERIFY(core.waitForStarted());

        install(1); // writing over a busy executable would fail; a renamed new file does not
        verifyInstalled(home.configDir());
        // The process keeps the old file it was started from, although the name now belongs to the
        // new one.
        QCOMPARE(core.state(), QProcess::Running);
        core.terminate();
        QVERIFY(core.waitForFinished());
        QCOMPARE(core.exitStatus(), QProcess::CrashExit); // ended by the termination signal
    }

    void linksInPlaceOfTheFilesAreReplaced()
    {
        TempHome home;
        PrintCapture prints;
        QTemporaryDir outside;
        QVERIFY(QDir().mkpath(home.configDir()));
        for (const QString& name : installed) {
            QVERIFY(writeFile(outside.path() + "/" + name, "not yours"));
            // The read bit for others is set on purpose: a permission change that followed the
            // link would remove it, and the comparison below would show that.
            QFile::setPermissions(outside.path() + "/" + name, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
            QVERIFY(QFile::link(outside.path() + "/" + name, home.configDir() + "/" + name));
        }
        install();
        verifyInstalled(home.configDir());
        for (const QString& name : installed) {
            QVERIFY(!QFileInfo(home.configDir() + "/" + name).isSymLink());
            QFile target(outside.path() + "/" + name);
            QVERIFY(target.open(QIODevice::ReadOnly));
            QCOMPARE(target.readAll(), QByteArray("not yours"));
            // Qt reports the rights of the current user beside those of the owner, so the expected
            // value holds both sets.
            QCOMPARE(target.permissions(),
                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadUser | QFile::WriteUser);
        }
    }

    // A start right after launch (connect on start) may come between the copy and the chmod: the
    // core must be executable from the moment it has its name. A chmod that does nothing shows it.
    void theCoreIsExecutableWithoutTheChmod()
    {
        TempHome home;
        PrintCapture prints;
        QTemporaryDir bin;
        QFile chmod(bin.path() + "/chmod");
        QVERIFY(chmod.open(QIODevice::WriteOnly));
        chmod.write("#!/bin/sh\nexit 0\n");
        // Closing writes out the script and also lets it run, since Linux refuses to execute a
        // file that is open for writing.
        chmod.close();
        QVERIFY(chmod.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        {
            const ScopedEnv path("PATH", (bin.path() + ":" + qgetenv("PATH")).toUtf8());
            install();
        }
        QVERIFY(QFileInfo(home.configDir() + "/vantrel").isExecutable());
        QCOMPARE(QFileInfo(home.configDir() + "/vantrel").permissions()
                & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
            0);
    }

    void aHomeThatReadsAsAnOptionStillGetsAnExecutableCore()
    {
        TempHome home;
        PrintCapture prints;
        const QString oldCwd = QDir::currentPath();
        // "-R" is a relative path, so it is resolved below the temporary home. Unguarded, a path
        // starting with it would be read by chmod as an option; the "0" that install waits for
        // shows that the command succeeded.
        QVERIFY(QDir::setCurrent(home.path()));
        {
            const ScopedEnv dashed("HOME", "-R");
            install();
        }
        QDir::setCurrent(oldCwd);
        QVERIFY(QFileInfo(home.path() + "/-R/.vantrelConfig/vantrel").isExecutable());
    }

    void aDirectoryOfAnotherUserGetsNothing()
    {
        if (::geteuid() != 0) {
            QSKIP("giving a directory to another user needs root");
        }
        TempHome home;
        PrintCapture prints;
        QVERIFY(QDir().mkpath(home.configDir()));
        // Root may write into the directory whoever owns it, so it stays empty only if the
        // installer looks at the owner.
        QCOMPARE(::chown(QFile::encodeName(home.configDir()).constData(), 65534, 65534), 0);
        const auto outcome = awaitTask(InitBeforeLaunch(std::make_shared<PlatformFileCopier>()).macosLinuxInit());
        QVERIFY(outcome.succeeded);
        QVERIFY(QDir(home.configDir()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QCOMPARE(prints.lines().size(), 1);
        QVERIFY2(prints.lines().first().contains("owned by another user"), qPrintable(prints.lines().first()));
    }

    void aFailedPermissionChangeIsPrinted()
    {
        TempHome home;
        PrintCapture prints;
        const ScopedEnv noTools("PATH", home.path().toLocal8Bit()); // no chmod to be found
        awaitTask(InitBeforeLaunch(std::make_shared<PlatformFileCopier>()).macosLinuxInit());
        // The permission command reports after the task has ended, so its message is waited for.
        // The last check shows that the copied files stay in place without it.
        QTRY_VERIFY(prints.lines().join('\n').contains("chmod"));
        QVERIFY(prints.lines().last().contains("not found"));
        QVERIFY(QFileInfo::exists(home.configDir() + "/vantrel.db"));
    }
};

// Creates a QCoreApplication only, so these tests need no display.
QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
