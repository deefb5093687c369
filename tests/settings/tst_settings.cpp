/*
 * Tests the settings code: the configuration directory derived from HOME, the preference store and
 * its INI file, the wait for a core install, the stored locale and the lookup of resources. Tests
 * that touch files do so under a TempHome. Preferences is one store per process that answers from
 * memory and writes on a thread of its own; resetForTesting() waits for those writes and makes the
 * next instance() read the file again. The tests therefore call it wherever they need the file to
 * be complete or want to act like a restarted program.
 */
#include "TestSupport.h"
#include "settings/ConfigDir.h"
#include "settings/CoreInstall.h"
#include "settings/PrefKeys.h"
#include "settings/Preferences.h"
#include "settings/Resources.h"
#include "settings/SPUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // Returns 0 when the file cannot be examined. A caller that compares two results has to rule
    // out 0 first, or two failures would look like an unchanged file.
    ino_t inodeOf(const QString& path)
    {
        struct stat info{};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
    }

    // Cuts the file type from the mode and keeps the permission, setuid, setgid and sticky bits:
    // 040700 for a directory becomes 0700. A failure gives -1, which equals no mode. Links are
    // followed, so for a linked directory this is the mode of the target.
    int modeOf(const QString& path)
    {
        struct stat info
        {
        };
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }
}

class TestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The suffix is appended to HOME as it stands, with no cleaning of the path: "/home/ada/"
    // gives a double slash, and "ada/../bob" stays relative.
    void configDirFollowsHomeAsWritten_data()
    {
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray("/home/ada") << QString("/home/ada/.vantrelConfig");
        QTest::newRow("trailing slash kept") << QByteArray("/home/ada/") << QString("/home/ada//.vantrelConfig");
        QTest::newRow("relative, not resolved") << QByteArray("ada/../bob") << QString("ada/../bob/.vantrelConfig");
        QTest::newRow("spaces") << QByteArray("/home/a b") << QString("/home/a b/.vantrelConfig");
    }

    void configDirFollowsHomeAsWritten()
    {
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        const ScopedEnv env("HOME", home);
        QCOMPARE(ConfigDir::fromHome(), std::optional<QString>(expected));
    }

    // An empty HOME counts as none. Appending to it would give "/.vantrelConfig", a directory at
    // the root of the file system.
    void configDirNeedsAHome()
    {
        {
            const ScopedEnv unset("HOME", std::nullopt);
            QCOMPARE(ConfigDir::fromHome(), std::nullopt);
        }
        const ScopedEnv empty("HOME", "");
        QCOMPARE(ConfigDir::fromHome(), std::nullopt);
    }

    // Two parents are missing as well, so ensure() has to create three levels in one call.
    void ensureCreatesParentsOwnerOnly()
    {
        TempHome home;
        const QString dir = home.path() + "/a/b/.vantrelConfig";
        ConfigDir::ensure(dir);
        QVERIFY(QFileInfo(dir).isDir());
        // A directory of mode 0700 has none of these bits, so the masked value is 0; with 0755 all
        // three would remain.
        QCOMPARE(QFileInfo(dir).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
        ConfigDir::ensure(dir); // existing is no error
        QVERIFY(QFileInfo(dir).isDir());
    }

    // Whatever the mode was before, the result must be 0700: bits for others are removed, and a
    // directory that is already private stays as it is.
    void ensureClosesTheDirectoryToOthers_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("0755") << 0755;
        QTest::newRow("0733 writable by all, readable by none") << 0733;
        QTest::newRow("0703") << 0703;
        QTest::newRow("0710") << 0710;
        QTest::newRow("0700 stays") << 0700;
    }

    void ensureClosesTheDirectoryToOthers()
    {
        QFETCH(int, mode);
        TempHome home;
        QVERIFY(QDir().mkpath(home.configDir()));
        // Set explicitly, because the mode that mkpath() gives depends on the umask.
        QCOMPARE(::chmod(QFile::encodeName(home.configDir()).constData(), mode), 0);
        ConfigDir::ensure(home.configDir());
        QCOMPARE(modeOf(home.configDir()), 0700);
    }

    void ensureRefusesADirectoryOfAnotherUser_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("the directory") << false;
        QTest::newRow("a link to it") << true;
    }

    // Run as root, where a chmod on the foreign directory would succeed, so the refusal has to
    // come from comparing the owner and not from a failed system call.
    void ensureRefusesADirectoryOfAnotherUser()
    {
        QFETCH(bool, throughLink);
        if (::geteuid() != 0) {
            QSKIP("giving a directory to another user needs root");
        }
        TempHome home;
        const QString foreign = throughLink ? home.path() + "/elsewhere" : home.configDir();
        QVERIFY(QDir().mkpath(foreign));
        // The mode is already the wanted one, which leaves the owner as the only reason to refuse.
        QCOMPARE(::chmod(QFile::encodeName(foreign).constData(), 0700), 0);
        QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        if (throughLink) {
            // The link belongs to the current user and its target does not, so the owner that
            // counts is the target's.
            QVERIFY(QFile::link(foreign, home.configDir()));
        }
        // Caught by hand because the message matters too: another runtime_error, such as one for a
        // failed creation, must not pass. QFAIL returns from the function at once.
        try {
            ConfigDir::ensure(home.configDir());
            QFAIL("a directory of another user was accepted");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("owned by another user"), e.what());
        }
        QCOMPARE(modeOf(foreign), 0700); // not re-moded either
    }

    // A link to a directory of the user's own is allowed, and it is the target that gets closed,
    // here from 0777 to 0700.
    void ensureFollowsALinkToTheUsersOwnDirectory()
    {
        TempHome home;
        const QString real = home.path() + "/real";
        QVERIFY(QDir().mkpath(real));
        QCOMPARE(::chmod(QFile::encodeName(real).constData(), 0777), 0);
        QVERIFY(QFile::link(real, home.configDir()));
        ConfigDir::ensure(home.configDir());
        QCOMPARE(modeOf(real), 0700);
    }

    void ensureFailsWhereNothingCanBeCreated()
    {
        TempHome home;
        // A regular file in place of the parent makes the creation fail for root too, which
        // missing write permission would not do.
        QVERIFY(writeFile(home.path() + "/file"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, ConfigDir::ensure(home.path() + "/file/.vantrelConfig"));
    }

    void preferencesAreOneStoreSeenAtOnceAndPersisted()
    {
        TempHome home;
        auto first = awaitTask(Preferences::obtain());
        auto second = awaitTask(Preferences::obtain());
        // Both tasks must have delivered a value before the pointers inside are compared; equal
        // pointers mean one shared store.
        QVERIFY(first.value && second.value);
        QCOMPARE(*first.value, *second.value);

        QCOMPARE((*first.value)->getString(PrefKeys::ip), std::nullopt);
        (*first.value)->setString(PrefKeys::ip, " http://a.example ");
        // Seen through the second handle at once, with no wait for the file. The spaces around the
        // address belong to the value and must survive, here and in the file below.
        QCOMPARE((*second.value)->getString(PrefKeys::ip), std::optional<QString>(" http://a.example "));

        // A new process sees what the last one set.
        Preferences::resetForTesting();
        // QSettings serves as an independent reader: the file has to be valid INI for it, and not
        // just for the code that wrote it.
        QSettings reread(home.preferencesFile(), QSettings::IniFormat);
        QCOMPARE(reread.value(PrefKeys::ip).toString(), QString(" http://a.example "));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::ip), std::optional<QString>(" http://a.example "));
    }

    void corruptPreferencesFileStartsAfreshAndIsKept()
    {
        TempHome home;
        QDir().mkpath(QFileInfo(home.preferencesFile()).path());
        // A valid entry followed by bytes that are not UTF-8 and by broken INI syntax.
        QVERIFY(writeFile(home.preferencesFile(), "[General]\nkey_locale=en\n\xff\xfe\x00garbage[[[\n=\n"));

        Preferences* preferences = Preferences::instance();
        // The bad file is already set aside when instance() returns, before anything is written,
        // so its content is not lost to the first new value.
        QVERIFY(QFile::exists(home.preferencesFile() + ".corrupt"));
        preferences->setString(PrefKeys::id, "42");
        QCOMPARE(preferences->getString(PrefKeys::id), std::optional<QString>("42"));
        Preferences::resetForTesting();
        QCOMPARE(Preferences::instance()->getString(PrefKeys::id), std::optional<QString>("42"));
    }

    // A value set again unchanged after the failure is written: the file may lack it.
    void anUnwritablePreferencesFileKeepsTheValueForTheRunAndIsWrittenOnceItCanBe()
    {
        TempHome home;
        PrintCapture prints;
        QDir().mkpath(QFileInfo(home.preferencesFile()).path());
        // A rename cannot put a file over a directory, so the write fails even for root, whom
        // permission bits would not stop.
        QVERIFY(QDir().mkpath(home.preferencesFile())); // a directory where the file should be
        Preferences::instance()->setString(PrefKeys::ip, "http://a.example");
        // The failed write does not take the value back: it stays readable from memory for the
        // rest of the run.
        QCOMPARE(Preferences::instance()->getString(PrefKeys::ip), std::optional<QString>("http://a.example"));
        // Waited for, not polled: the writer thread adds the line while the test would read it.
        Preferences::instance()->waitForWritesForTesting();
        QVERIFY(prints.lines().join('\n').contains("preference ip not saved"));

        QVERIFY(QDir(home.preferencesFile()).removeRecursively());
        // The value equals the one in memory. A store that compared with memory alone would skip
        // this write, and the file would never appear.
        Preferences::instance()->setString(PrefKeys::ip, "http://a.example");
        Preferences::resetForTesting(); // waits for the write
        QSettings reread(home.preferencesFile(), QSettings::IniFormat);
        QCOMPARE(reread.value(PrefKeys::ip).toString(), QString("http://a.example"));
    }

    // Each write replaces the file by a rename, so a write shows as a new inode.
    void aValueSetAgainUnchangedIsNotWrittenAgain()
    {
        TempHome home;
        Preferences::instance()->setString(PrefKeys::keyLocale, "zh");
        Preferences::resetForTesting();
        const ino_t first = inodeOf(home.preferencesFile());
        QVERIFY(first != 0);

        // The store has been dropped in between, so the comparison is with the value read back
        // from the file.
        Preferences::instance()->setString(PrefKeys::keyLocale, "zh");
        // Waits for the writer, so a needless write would have reached the disk before the inode
        // is read.
        Preferences::resetForTesting();
        QCOMPARE(inodeOf(home.preferencesFile()), first);

        Preferences::instance()->setString(PrefKeys::keyLocale, "en");
        Preferences::resetForTesting();
        // The replacement is created while the old file still exists, so it cannot have been given
        // the old file's inode.
        QVERIFY(inodeOf(home.preferencesFile()) != first);
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("en"));
    }

    // A single write has to close both the directory and the file, and must keep the entry that
    // was already there, which the last line checks.
    void preferencesAreTheUsersAlone()
    {
        TempHome home;
        // As an older run left them: open to everyone.
        const QString dir = QFileInfo(home.preferencesFile()).path();
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(writeFile(home.preferencesFile(), "[General]\nkey_locale=en\n"));
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(home.preferencesFile()).constData(), 0644), 0);

        Preferences::instance()->setString(PrefKeys::serverList, "[{\"passwd\":\"secret\"}]");
        Preferences::resetForTesting();
        QCOMPARE(modeOf(dir), 0700);
        QCOMPARE(modeOf(home.preferencesFile()), 0600);
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("en"));
    }

    // Each value holds something the INI format treats specially, so it comes back unchanged only
    // if the writer escapes it and the reader undoes precisely that.
    void preferencesReadBackExactly_data()
    {
        QTest::addColumn<QString>("value");
        // Must return as a stored empty string and not as nullopt, which would mean that the key
        // was never set.
        QTest::newRow("empty") << QString();
        QTest::newRow("json") << QString("[{\"host\":\"a, b; c=d\",\"passwd\":\"p\\\"q\\\\r\"}]");
        QTest::newRow("spaces around") << QString("  padded  ");
        // QSettings marks typed values with a leading @, as in @Variant(...), and doubles the sign
        // for plain text. Without that, this string would be decoded as a value; the next row
        // holds a text that already looks doubled.
        QTest::newRow("leading @") << QString("@Variant(x)");
        QTest::newRow("@@") << QString("@@");
        QTest::newRow("comment and section marks") << QString("#x ;y [General]");
        QTest::newRow("line breaks and tabs") << QString("a\nb\r\nc\td");
        // In an INI file the control character is written as \x1, and the reader takes in the hex
        // digits after it: a plain "abc" behind it would be read as the one character U+1ABC. The
        // digit that follows has to be escaped as well.
        QTest::newRow("control before hex digits") << QString(QChar(1)) + "abc" + QChar(0x7f) + "9";
        QTest::newRow("non-ASCII") << QString("节点 Zürich \U0001F600");
        // These are literal backslashes in the value, and they must not turn into a letter or a
        // line break when read.
        QTest::newRow("escapes spelled out") << QString("\\x41 \\n \\\"");
    }

    void preferencesReadBackExactly()
    {
        QFETCH(QString, value);
        TempHome home;
        Preferences::instance()->setString(PrefKeys::serverList, value);
        // Puts a key with a space and a non-ASCII letter into the same file, so that escaping the
        // key must not disturb the other entry.
        Preferences::instance()->setString("odd key é", value);
        Preferences::resetForTesting();
        QCOMPARE(Preferences::instance()->getString(PrefKeys::serverList), std::optional<QString>(value));
        QSettings reread(home.preferencesFile(), QSettings::IniFormat);
        QCOMPARE(reread.value(PrefKeys::serverList).toString(), value);
    }

    // Fifty values are set without waiting. Only the last one is checked, so writes may be merged,
    // but an older value landing after 49 would show.
    void writesLandInTheOrderSet()
    {
        TempHome home;
        for (int i = 0; i < 50; ++i) {
            Preferences::instance()->setString(PrefKeys::id, QString::number(i));
        }
        Preferences::resetForTesting();
        QCOMPARE(Preferences::instance()->getString(PrefKeys::id), std::optional<QString>("49"));
    }

    // A start waits for the launch's installer, and only so long: a copy that hangs must not hold
    // every start.
    void aStartWaitsForTheInstallOnlySoLong()
    {
        CoreInstall& install = CoreInstall::instance();
        // With no install running, there is nothing to wait for and the task completes.
        QVERIFY(awaitTask(CoreInstall::finished()).done);

        install.begin();
        // The call registers as waiting right away, before anyone awaits the task, which is why
        // the count is already 1 on the next line.
        auto waiting = CoreInstall::finished();
        QCOMPARE(install.waiting(), 1);
        install.end();
        QVERIFY(awaitTask(std::move(waiting)).done);
        QCOMPARE(install.waiting(), 0);

        install.begin();
        // A failing QVERIFY returns early. The guard ends the install in that case too, so the
        // shared instance is not left running for later tests.
        const auto ended = qScopeGuard([&install] { install.end(); });
        QVERIFY(awaitTask(CoreInstall::finished(std::chrono::milliseconds(100))).done);
        // The install is still running here, so it was the limit of 100 ms that completed the wait
        // and not the end of the install.
        QVERIFY(install.running());
    }

    // Qt Test runs the functions in the order of their declaration, and this is the first one here
    // to call SPUtils::init(), which the checks before the handle is loaded depend on.
    void spUtilsBeforeAndAfterInit()
    {
        TempHome home;
        Preferences::instance()->setString(PrefKeys::keyLocale, "en");

        // Before the handle is loaded: the default, and a save is dropped.
        QCOMPARE(SPUtils::getLocale(), QString("zh"));
        SPUtils::saveLocale("fr");
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::optional<QString>("en"));

        auto handle = awaitTask(SPUtils::init());
        QVERIFY(handle.value);
        QCOMPARE(*handle.value, Preferences::instance());
        QCOMPARE(SPUtils::getLocale(), QString("en"));
        SPUtils::saveLocale("zh");
        QCOMPARE(SPUtils::getLocale(), QString("zh"));
        // A second init() gives the same handle again.
        QCOMPARE(awaitTask(SPUtils::init()).value, handle.value);
    }

    // The default is only returned: asking for the locale must not write "zh" into the store.
    void spUtilsWithNothingStored()
    {
        TempHome home;
        QVERIFY(awaitTask(SPUtils::init()).value);
        QCOMPARE(SPUtils::getLocale(), QString("zh"));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::keyLocale), std::nullopt);
    }

    void resourcesFromEnvironmentOrBesideTheExecutable()
    {
        {
            const ScopedEnv set("VANTREL_ASSETS", "/opt/vantrel/assets/");
            // The leading "assets/" of the name stands for the directory in the variable and is
            // not repeated behind it.
            QCOMPARE(Resources::path("assets/data/site.dat"), QString("/opt/vantrel/assets/data/site.dat"));
        }
        const ScopedEnv unset("VANTREL_ASSETS", std::nullopt);
        QCOMPARE(Resources::path("assets/images/tray_icon.png"),
            QCoreApplication::applicationDirPath() + "/assets/images/tray_icon.png");
    }

    // Everything the lookup depends on is passed in, so the layouts need not exist on disk. The
    // rows show the precedence: the override first, then a tree beside the executable, then the
    // installed layout.
    void resourcesLocatedByLayout_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("assetsOverride");
        QTest::addColumn<QString>("executableDir");
        QTest::addColumn<bool>("assetsBeside");
        QTest::addColumn<QString>("expected");
        QTest::newRow("override before the tree beside") << "assets/data/site.dat"
                                                         << "/opt/vantrel/assets/"
                                                         << "/src/build" << true << "/opt/vantrel/assets/data/site.dat";
        // This override has no slash at the end and the one above has; both must give a path with
        // single slashes.
        QTest::newRow("override keeps the core with the rest") << "assets/bin/apple/vantrel"
                                                               << "/opt/a"
                                                               << "/usr/bin" << false << "/opt/a/bin/apple/vantrel";
        QTest::newRow("build tree: core") << "assets/bin/apple/vantrel"
                                          << ""
                                          << "/src/build" << true << "/src/build/assets/bin/apple/vantrel";
        QTest::newRow("build tree: image") << "assets/images/tray_icon.png"
                                           << ""
                                           << "/src/build" << true << "/src/build/assets/images/tray_icon.png";
#if defined(Q_OS_MACOS)
        // In a bundle the assets lie in Resources, next to the directory of the executable.
        QTest::newRow("bundle") << "assets/bin/apple/vantrel"
                                << ""
                                << "/Applications/V.app/Contents/MacOS" << false
                                << "/Applications/V.app/Contents/Resources/assets/bin/apple/vantrel";
#else
        // The installed paths start from the parent of the executable's directory: /usr/bin leads
        // to /usr, then names under assets/bin/ go to lib and the rest to share.
        QTest::newRow("installed: core under lib")
            << "assets/bin/apple/vantrel"
            << ""
            << "/usr/bin" << false << "/usr/lib/vantrel-desktop/bin/apple/vantrel";
        QTest::newRow("installed: data under share")
            << "assets/data/tun_auto.json"
            << ""
            << "/usr/bin" << false << "/usr/share/vantrel-desktop/data/tun_auto.json";
        // The root is taken from the executable and is not fixed to /usr, so a package unpacked
        // elsewhere finds its own files.
        QTest::newRow("unpacked under another root")
            << "assets/images/app_icon.png"
            << ""
            << "/tmp/x/usr/bin" << false << "/tmp/x/usr/share/vantrel-desktop/images/app_icon.png";
        // A name without the prefix is looked up as if it had it.
        QTest::newRow("name without assets/") << "data/site.dat"
                                              << ""
                                              << "/opt/v/bin" << false << "/opt/v/share/vantrel-desktop/data/site.dat";
        // Only the directory "bin/" sends a file to lib; a name that merely begins with those
        // letters stays under share.
        QTest::newRow("bin only as a directory") << "assets/binary.dat"
                                                 << ""
                                                 << "/usr/bin" << false << "/usr/share/vantrel-desktop/binary.dat";
#endif
    }

    void resourcesLocatedByLayout()
    {
        QFETCH(QString, resource);
        QFETCH(QString, assetsOverride);
        QFETCH(QString, executableDir);
        QFETCH(bool, assetsBeside);
        QFETCH(QString, expected);
        QCOMPARE(Resources::locate(resource, assetsOverride, executableDir, assetsBeside), expected);
    }
};

// Creates the QCoreApplication without which applicationDirPath() in the resource test could give
// no path.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
