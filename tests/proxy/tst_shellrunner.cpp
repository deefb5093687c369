#include "TestSupport.h"
#include "proxy/PlatformCommands.h"
#include "proxy/ShellRunner.h"

#include <QFile>
#include <QTest>

class TestShellRunner : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_bin;

    // A command of our own on a PATH the client does not have, which logs its argv and stdin.
    void writeShim(const QString& name, const QByteArray& body)
    {
        QFile file(m_bin->path() + "/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));
    }

    ShellOptions withShims(ShellOptions options = {})
    {
        options.environment.insert("PATH", m_bin->path() + ":/usr/bin:/bin");
        options.environment.insert("SHIM_LOG", m_bin->path() + "/log");
        return options;
    }

    QByteArray shimLog()
    {
        QFile file(m_bin->path() + "/log");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void init()
    {
        m_bin = std::make_unique<QTemporaryDir>();
        writeShim("sudo",
            "printf 'argv:' >> \"$SHIM_LOG\"; for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$SHIM_LOG\"; done\n"
            "printf '\\nstdin:[' >> \"$SHIM_LOG\"; cat >> \"$SHIM_LOG\"; printf ']\\n' >> \"$SHIM_LOG\"\n"
            "pwd >> \"$SHIM_LOG\"\n");
        writeShim("selfkill", "kill -TERM $$\n");
        writeShim(
            "complain", "echo partial\necho 'first line' >&2\necho 'sudo: 1 incorrect password attempt' >&2\nexit 3\n");
    }

    void splitsAtRunsOfSpacesAndAppliesTheAlias_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("stop") << QString("  sudo killall  vantrel ")
                              << QStringList{"sudo", "--stdin", "killall", "vantrel"};
        QTest::newRow("start") << QString("sudo  ./vantrel -c latest.json")
                               << QStringList{"sudo", "--stdin", "./vantrel", "-c", "latest.json"};
        QTest::newRow("no alias mid-line") << QString("ls sudo") << QStringList{"ls", "sudo"};
        QTest::newRow("alias only as a whole word") << QString("sudoedit x") << QStringList{"sudoedit", "x"};
        QTest::newRow("blank") << QString("   ") << QStringList{};
    }

    void splitsAtRunsOfSpacesAndAppliesTheAlias()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, words);
        QCOMPARE(ShellRunner(ShellRunner::sudoOptions()).words(line), words);
    }

    void platformLinesReachTheSystemAsExpected()
    {
        const ShellRunner plain;
        QCOMPARE(plain.words(macosCommands.listProcesses), QStringList({"ps", "-A"}));
        QCOMPARE(plain.words(macosCommands.routeToOne), QStringList({"route", "-n", "get", "1"}));
        QCOMPARE(plain.words(linuxCommands.routeToOne), QStringList({"ip", "route", "get", "1"}));
        QCOMPARE(plain.words(linuxCommands.listProcesses), QStringList({"ps", "-A", "-o", "args"}));
        const ShellRunner sudo(ShellRunner::sudoOptions());
        QCOMPARE(sudo.words(macosCommands.testPassword), QStringList({"sudo", "--stdin", "ls"}));
        QCOMPARE(
            sudo.words(linuxCommands.startCore), QStringList({"sudo", "--stdin", "./vantrel", "-c", "latest.json"}));
    }

    void writesStandardInputOnceThenClosesIt()
    {
        QTemporaryDir work;
        ShellOptions options = withShims(ShellRunner::sudoOptions(QByteArray("pa ss\xc3\xa9")));
        options.workingDirectory = work.path();
        const auto outcome = awaitTask(ShellRunner(options).run("  sudo  ./vantrel -c latest.json  "));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        QCOMPARE(shimLog(),
            "argv: [--stdin] [./vantrel] [-c] [latest.json]\nstdin:[pa ss\xc3\xa9]\n" + work.path().toUtf8() + "\n");
    }

    void withoutStandardInputTheChildSeesItsEnd()
    {
        const auto outcome = awaitTask(ShellRunner(withShims()).run("sudo ls"), std::chrono::seconds(10));
        QVERIFY(outcome.done); // a child reading stdin does not hang
        QVERIFY(shimLog().contains("stdin:[]"));
    }

    void programIsLookedUpOnTheRunnersPath()
    {
        // The client's own PATH does not have the shim directory.
        QVERIFY(!qEnvironmentVariable("PATH").contains(m_bin->path()));
        const auto outcome = awaitTask(ShellRunner(withShims()).run("sudo whoami"));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        QVERIFY(shimLog().startsWith("argv: [whoami]"));
    }

    void collectsEachLinesResultInOrder()
    {
        const auto outcome = awaitTask(ShellRunner().run("echo one\n  echo   two  three\n"));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        QCOMPARE(outcome.value->size(), 2);
        QCOMPARE(outcome.value->at(0).outText(), QString("one\n"));
        QCOMPARE(outcome.value->at(1).outText(), QString("two three\n"));
        QCOMPARE(outcome.value->at(1).exitCode, 0);
    }

    void failuresNameCommandStatusAndDirectory_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("mentions");
        QTest::newRow("non-zero exit") << QString("complain  --flag")
                                       << QStringList{"exit status 3", "\"complain --flag\"", "incorrect password"};
        QTest::newRow("signal") << QString("selfkill") << QStringList{"signal", "\"selfkill\""};
        QTest::newRow("not found") << QString("no-such-command-here x")
                                   << QStringList{"not found", "\"no-such-command-here x\""};
        QTest::newRow("not executable") << QString("./log") << QStringList{"failed to start", "\"./log\""};
    }

    void failuresNameCommandStatusAndDirectory()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, mentions);
        QFile(m_bin->path() + "/log").open(QIODevice::WriteOnly);
        ShellOptions options = withShims();
        options.workingDirectory = m_bin->path();
        const auto outcome = awaitTask(ShellRunner(options).run(script));
        QVERIFY(outcome.failed());
        for (const QString& mention : mentions) {
            QVERIFY2(outcome.error.contains(mention), qPrintable(outcome.error));
        }
        QVERIFY2(outcome.error.contains(m_bin->path()), qPrintable(outcome.error));
    }

    void aFailingLineEndsTheScript()
    {
        const auto outcome = awaitTask(ShellRunner(withShims()).run("false\nsudo ls"));
        QVERIFY(outcome.failed());
        QVERIFY(shimLog().isEmpty());
    }

    void argumentsWithSpacesStayWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/a b";
        QFile(path).open(QIODevice::WriteOnly);
        const auto outcome = awaitTask(ShellRunner().runCommand({"chmod", "+x", path}));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        QVERIFY(QFileInfo(path).isExecutable());
    }
};

QTEST_GUILESS_MAIN(TestShellRunner)
#include "tst_shellrunner.moc"
