/*
 * Proves that a write refused for lack of space leaves the earlier file whole and gets its reason
 * reported, for the installer, the server configuration and the preferences. main first moves the
 * process into its own mount namespace; if that fails, g_noMount holds the reason and init skips
 * each test with it. A test mounts a SmallDisk, puts its good files there, fills the disk, runs
 * the operation and compares contents and messages. Filling has to come after the good files,
 * since nothing more fits afterwards.
 */
#include "TestSupport.h"
#include "app/FileCopier.h"
#include "app/InitBeforeLaunch.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "storage/ServerFileConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using Json = ServerFileConfig::Json;

namespace
{
    // Why this process cannot mount a file system of its own; empty when it can.
    QString g_noMount;

    // Every mount of this test happens in a mount namespace of its own, made before any thread
    // exists, so nothing of it is seen outside the process and it ends with the process.
    void privateMounts()
    {
        // The steps stop at the first failure. A new namespace alone is not enough: mounts copied
        // from a shared parent still pass events on, so MS_REC | MS_PRIVATE cuts that tie for the
        // whole tree.
        if (::geteuid() != 0) {
            g_noMount = QStringLiteral("mounting a small file system needs root");
        } else if (::unshare(CLONE_NEWNS) != 0) {
            g_noMount = QStringLiteral("no private mount namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            g_noMount = QStringLiteral("cannot make mounts private: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        }
    }

    // A file that cannot be opened gives "<missing>", so a comparison can tell it from a file cut
    // to zero bytes.
    QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // A 1 MiB tmpfs that a test fills to the last byte once its good files are in place.
    class SmallDisk
    {
    public:
        SmallDisk()
        {
            // Success is only recorded here; the tests check mounted() before they write, or they
            // would fill the file system that holds the temporary directory.
            m_mounted = ::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                            "size=1m,mode=0700")
                == 0;
        }
        ~SmallDisk()
        {
            // Runs before m_dir is destroyed, so the directory is no longer a mount point when
            // QTemporaryDir removes it. MNT_DETACH works even while a file on the disk is still
            // open.
            if (m_mounted) {
                ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
            }
        }
        SmallDisk(const SmallDisk&) = delete;
        SmallDisk& operator=(const SmallDisk&) = delete;

        bool mounted() const { return m_mounted; }
        QString path() const { return m_dir.path(); }

        // Writes a filler until the file system refuses another byte.
        bool fill()
        {
            const int fd = ::open(QFile::encodeName(path() + "/filler").constData(), O_WRONLY | O_CREAT, 0600);
            if (fd < 0) {
                return false;
            }
            const QByteArray chunk(4096, 'f');
            // Each size is repeated until a write is refused or comes back short, then halved:
            // 4096, 2048, down to 1. With 100 bytes left, a 4096-byte write may store just those
            // 100, and the smaller sizes then confirm that not even one byte fits.
            for (qsizetype size = chunk.size(); size > 0; size /= 2) {
                while (::write(fd, chunk.constData(), size) == size) { }
            }
            // The last write tried is a single byte, and its failure set errno. It is read before
            // close, which may change it.
            const bool full = errno == ENOSPC;
            ::close(fd);
            return full;
        }

    private:
        QTemporaryDir m_dir;
        bool m_mounted = false;
    };
}

class TestFullDisk : public QObject
{
    Q_OBJECT

private:
    void verifyOneLineWithTheReason(const QString& file)
    {
        const QStringList lines = PrintCapture::lines().filter("No space left on device");
        QVERIFY2(lines.size() == 1, qPrintable(PrintCapture::lines().join('\n')));
        QVERIFY2(lines.first().contains(file), qPrintable(lines.first()));
    }

private Q_SLOTS:
    void init()
    {
        if (!g_noMount.isEmpty()) {
            QSKIP(qPrintable(g_noMount));
        }
    }

    void installerKeepsWhatWasThere_data()
    {
        QTest::addColumn<bool>("previous");
        QTest::newRow("good files in place") << true;
        QTest::newRow("nothing in place") << false;
    }

    void installerKeepsWhatWasThere()
    {
        QFETCH(bool, previous);
        TempHome home;
        SmallDisk disk;
        QVERIFY(disk.mounted());
        const ScopedEnv onDisk("HOME", disk.path().toLocal8Bit());
        const QString dir = disk.path() + "/.vantrelConfig";
        QVERIFY(QDir().mkpath(dir));
        const QStringList names{"vantrel", "geo.mmdb", "site.dat", "vantrel.db"};
        if (previous) {
            for (const QString& name : names) {
                QVERIFY(writeFile(dir + "/" + name, "good " + name.toUtf8()));
            }
        }
        QVERIFY(disk.fill());

        PrintCapture prints;
        const auto outcome = awaitTask(InitBeforeLaunch(std::make_shared<PlatformFileCopier>()).macosLinuxInit());
        QVERIFY(outcome.done);
        for (const QString& name : names) {
            // For example, site.dat must still read "good site.dat", or "<missing>" if it was not
            // there before; a partial copy matches neither.
            QCOMPARE(readAll(dir + "/" + name), previous ? "good " + name.toUtf8() : QByteArray("<missing>"));
        }
        // No half-written file is left beside them either.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), previous ? names.size() : 0);
        verifyOneLineWithTheReason(dir + "/vantrel");
    }

    void configurationWriteFailsAndKeepsTheFile_data()
    {
        QTest::addColumn<bool>("fetched");
        QTest::newRow("changeConfig") << false;
        QTest::newRow("after a fetch") << true;
    }

    void configurationWriteFailsAndKeepsTheFile()
    {
        QFETCH(bool, fetched);
        TempHome home;
        SmallDisk disk;
        QVERIFY(disk.mounted());
        const QString dir = disk.path() + "/.vantrelConfig";
        QVERIFY(QDir().mkpath(dir));
        Preferences::instance()->setString(PrefKeys::configDir, dir);
        QVERIFY(writeFile(dir + "/latest.json", "{\"good\":true}"));
        QVERIFY(disk.fill());

        PrintCapture prints;
        if (fetched) {
            const Json answer
                = Json::parse(R"({"ret":{"server":[{"host":"h","ip":"1.2.3.4","passwd":"p","port":1}]}})");
            const auto outcome = awaitTask(
                ServerFileConfig().writeFetched(answer, QPointer<NodeBloc>(), std::chrono::milliseconds(0)));
            QVERIFY(outcome.failed());
            QVERIFY2(outcome.error.contains("No space left on device"), qPrintable(outcome.error));
        } else {
            const auto outcome
                = awaitTask(ServerFileConfig().changeConfig(NodeModel{"1.2.3.4", "h", "p", 1, "c", "c"}));
            QVERIFY2(outcome.failed(), "a failed write reported success");
            QVERIFY2(outcome.error.contains("No space left on device"), qPrintable(outcome.error));
            QVERIFY2(outcome.error.contains(dir + "/latest.json"), qPrintable(outcome.error));
        }
        QCOMPARE(readAll(dir + "/latest.json"), QByteArray("{\"good\":true}"));
        // The listing includes hidden files, so a temporary file left by the failed write would
        // show up here.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"latest.json"});
    }

    void preferencesAreNotTruncated()
    {
        TempHome home;
        SmallDisk disk;
        QVERIFY(disk.mounted());
        // setPath does not affect QSettings objects that already exist, so the singleton is reset
        // before it is used again.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, disk.path());
        Preferences::resetForTesting();
        Preferences::instance()->setString(PrefKeys::keyLocale, "en");
        Preferences::resetForTesting(); // written
        const QString file = disk.path() + "/vantrel/vantrel-desktop.conf";
        const QByteArray before = readAll(file);
        // Shows that the file was really written; otherwise two "<missing>" results would compare
        // equal below.
        QVERIFY(before.contains("en"));
        QVERIFY(disk.fill());

        PrintCapture prints;
        // 8192 characters need more room than the small file already takes, so the write cannot
        // succeed within its existing space.
        Preferences::instance()->setString(PrefKeys::serverList, QString(8192, 'x'));
        Preferences::resetForTesting(); // waits for the write
        QCOMPARE(readAll(file), before);
        verifyOneLineWithTheReason(file);
        // The path is process-wide and the small disk goes away with this test, so it returns to
        // the temporary home.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + "/.config");
    }
};

int main(int argc, char** argv)
{
    privateMounts();
    QCoreApplication app(argc, argv);
    TestFullDisk test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fulldisk.moc"
