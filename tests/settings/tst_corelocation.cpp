/*
 * Checks how CoreLocation chooses the core to start and how it recognises a running one. The
 * choice is tested on real files: initTestCase() makes a base directory under /run, each data row
 * builds its own layout there with real owners and modes, and cleanupTestCase() removes the whole
 * tree. The other tests pass plain strings and argument lists and touch no files. A skip in
 * initTestCase() skips these too, so without root nothing here runs.
 */
#include "settings/CoreLocation.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // Any uid other than 0 would serve: chown takes the number as it is, whether or not an account
    // has it.
    constexpr uid_t otherUser = 65534;

    // Sets the mode with chmod after opening, because the mode of a newly created file is cut by
    // the umask: 0775 could otherwise end as 0755 and the group-writable row would test nothing.
    bool makeFile(const QString& path, mode_t mode)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n") > 0
            && ::chmod(QFile::encodeName(path), mode) == 0;
    }
}

class TestCoreLocation : public QObject
{
    Q_OBJECT

private:
    // A directory of root's, mode 0755, outside the world-writable /tmp: the check walks up to /.
    QString m_base;
    // Raised before use, so the rows work in directories 1, 2, 3 and so on, and none meets the
    // files of another.
    int m_cases = 0;

private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0) {
            QSKIP("needs root to make files of root's and of another user");
        }
        struct stat run
        {
        };
        // The mask 022 picks the write bits of group and others: 0755 & 022 is 0 and passes, 0775
        // & 022 is 020 and skips. With a loose /run, even the rows that expect the core to run
        // would be refused.
        if (::stat("/run", &run) != 0 || run.st_uid != 0 || (run.st_mode & 022) != 0) {
            QSKIP("no /run of root's alone to make the test's directories in");
        }
        // mkdtemp() writes the chosen name over the X characters, so the template must be a buffer
        // that can be changed, and it holds the real path afterwards.
        QByteArray base = "/run/tst_corelocation-XXXXXX";
        QVERIFY(::mkdtemp(base.data()));
        // mkdtemp() creates the directory with mode 0700.
        QVERIFY(::chmod(base.constData(), 0755) == 0);
        m_base = QString::fromLocal8Bit(base);
    }

    void cleanupTestCase()
    {
        // Runs even when initTestCase() skipped. An empty path would make QDir mean the working
        // directory, which would then be deleted.
        if (!m_base.isEmpty()) {
            QDir(m_base).removeRecursively();
        }
    }

    // The installed core runs only when nobody but root can change it or any directory above it;
    // otherwise the start is refused with the unsafe path, and never falls back to the user's copy.
    void onlyACoreNobodyElseCanChangeRuns_data()
    {
        // The layout is a key that the test function branches on, and an empty unsafe column means
        // that the core must be accepted.
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("unsafe"); // the path the refusal names, from the case's directory
        QTest::newRow("root's file in root's directories") << "root" << "";
        QTest::newRow("a file of another user's") << "user-file" << "bin/vantrel";
        QTest::newRow("a file writable by its group") << "group-file" << "bin/vantrel";
        QTest::newRow("a parent writable by its group") << "group-dir" << "bin";
        // The sticky bit keeps others from removing root's file in the directory, yet the write
        // permission alone is enough for a refusal.
        QTest::newRow("a parent writable by all, sticky") << "sticky-dir" << "bin";
        QTest::newRow("a parent of another user's") << "user-dir" << "bin";
        QTest::newRow("a link to root's file: resolved, runs") << "link-root" << "";
        // The link is resolved before the check, so the refusal names the target under real and
        // not the link under bin.
        QTest::newRow("a link to another user's file") << "link-user" << "real/vantrel";
        QTest::newRow("missing") << "missing" << "bin/vantrel";
    }
    void onlyACoreNobodyElseCanChangeRuns()
    {
        QFETCH(QString, layout);
        QFETCH(QString, unsafe);
        const QString dir = m_base + "/" + QString::number(++m_cases);
        // These directories get their mode from the umask, so the accepted rows need one that
        // removes write for group and others: 0777 with umask 022 gives 0755.
        QVERIFY(QDir().mkdir(dir));
        QVERIFY(QDir().mkdir(dir + "/bin"));
        QVERIFY(QDir().mkdir(dir + "/real"));
        const QByteArray bin = QFile::encodeName(dir + "/bin");
        const QString core = dir + "/bin/vantrel";
        // The program expected on success: the core path itself, or the target of the link in the
        // link rows.
        QString real = core;
        if (layout == "link-root" || layout == "link-user") {
            real = dir + "/real/vantrel";
            QVERIFY(makeFile(real, 0755));
            QVERIFY(QFile::link(real, core));
            if (layout == "link-user") {
                QVERIFY(::chown(QFile::encodeName(real), otherUser, otherUser) == 0);
            }
        } else if (layout != "missing") {
            QVERIFY(makeFile(core, layout == "group-file" ? 0775 : 0755));
        }
        // Starting from a layout that would be accepted, one property is spoiled here, so the
        // refusal can have no other cause.
        if (layout == "user-file") {
            QVERIFY(::chown(QFile::encodeName(core), otherUser, otherUser) == 0);
        } else if (layout == "group-dir") {
            QVERIFY(::chmod(bin, 0775) == 0);
        } else if (layout == "sticky-dir") {
            QVERIFY(::chmod(bin, 01777) == 0);
        } else if (layout == "user-dir") {
            QVERIFY(::chown(bin, otherUser, otherUser) == 0);
        }

        const CoreLocation::Choice choice = CoreLocation::choose(core);
        // A choice fills either program or problem and leaves the other empty; both are compared,
        // so a refusal that still named a program would fail.
        if (unsafe.isEmpty()) {
            QCOMPARE(choice.problem, QString());
            QCOMPARE(choice.program, real);
        } else {
            QCOMPARE(choice.program, QString());
            // The space at the end closes the path: a message about bin/vantrel does not match
            // where bin itself is expected.
            QVERIFY2(choice.problem.startsWith(
                         "the core " + core + " is not safe to run as root: " + dir + "/" + unsafe + " "),
                qPrintable(choice.problem));
        }
    }

    // From a build tree the start keeps its command: the copy in the configuration directory.
    void aBuildTreeRunsTheLocalCopy()
    {
        // An empty path stands for having no installed core.
        const CoreLocation::Choice choice = CoreLocation::choose({});
        QCOMPARE(choice.program, QString("./vantrel"));
        QCOMPARE(choice.problem, QString());
        // Only the program argument is replaced; sudo, its option and the arguments after the
        // program keep their places.
        QCOMPARE(CoreLocation::withProgram({"sudo", "--stdin", "./vantrel", "-c", "latest.json"},
                     "/usr/lib/vantrel-desktop/bin/apple/vantrel"),
            (QStringList{"sudo", "--stdin", "/usr/lib/vantrel-desktop/bin/apple/vantrel", "-c", "latest.json"}));
    }

    // The running core is found whichever way it was started.
    void theRunningCoreIsFound_data()
    {
        // The process list is text with one command line per line.
        QTest::addColumn<QString>("processes");
        QTest::addColumn<bool>("found");
        QTest::newRow("from the configuration directory")
            << "bash\nsudo --stdin ./vantrel -c latest.json\n./vantrel -c latest.json\n"
            << true;
        QTest::newRow("installed") << "bash\n/usr/lib/vantrel-desktop/bin/apple/vantrel -c latest.json\n" << true;
        // Near misses: another program with the same configuration file, and a program whose name
        // merely begins like the core's.
        QTest::newRow("none") << "bash\nvim latest.json\nvantrel-release --release-after 3000\n" << false;
        QTest::newRow("another configuration") << "/usr/lib/vantrel-desktop/bin/apple/vantrel -c other.json\n" << false;
    }
    void theRunningCoreIsFound()
    {
        QFETCH(QString, processes);
        QFETCH(bool, found);
        QCOMPARE(CoreLocation::listsCore(processes), found);
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCoreLocation)
#include "tst_corelocation.moc"
