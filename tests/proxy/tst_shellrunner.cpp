/*
 * Checks how ShellRunner turns script lines into child processes: splitting into words, the sudo
 * alias, who receives standard input, output delivered line by line, and the text of failures.
 * Real processes are started, but sudo and the helper commands are shell shims in a temporary
 * directory put first on the runner's PATH. The shims append to log files there, and the tests
 * compare those logs with what awaitTask reports about the run. Because the logs only grow during
 * a test, an expected log also fixes the order and the number of calls.
 */
#include "TestSupport.h"
#include "proxy/PlatformCommands.h"
#include "proxy/ShellRunner.h"

#include <QFile>
#include <QTest>

// Qt Test runs the private slots as tests, so the helpers stay in the plain private section. A
// slot ending in _data fills the table for the slot of the same name, which then runs once per
// row.
class TestShellRunner : public QObject
{
    Q_OBJECT

private:
    // Holds the shims and both logs of the current test; replacing the pointer deletes the
    // previous directory with its contents.
    std::unique_ptr<QTemporaryDir> m_bin;

    // A command of our own on a PATH the client does not have, which logs its argv and stdin.
    void writeShim(const QString& name, const QByteArray& body)
    {
        QFile file(m_bin->path() + "/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        // Closing flushes the script to disk before a test can execute it.
        file.close();
        QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));
    }

    // sudo needs no password when noPassword is set; otherwise it asks, and with a password given
    // here checks it, without one passes its standard input on untouched.
    ShellOptions withShims(
        ShellOptions options = {}, bool noPassword = false, std::optional<QString> password = std::nullopt)
    {
        // The shim directory comes first, so its sudo wins over a system one; the system
        // directories stay because the shims themselves call cat, sleep, head and tr.
        options.environment.insert("PATH", m_bin->path() + ":/usr/bin:/bin");
        options.environment.insert("SHIM_LOG", m_bin->path() + "/log");
        options.environment.insert("SUDO_SHIM_LOG", m_bin->path() + "/sudo.log");
        options.environment.insert("SUDO_SHIM_NOPASSWD", noPassword ? "1" : "0");
        if (password) {
            options.environment.insert("SUDO_SHIM_PASSWORD", *password);
        } else {
            // A password already in the given environment would otherwise switch the shim's check
            // on.
            options.environment.remove("SUDO_SHIM_PASSWORD");
        }
        return options;
    }

    // A log that was never created reads as empty, so an empty result also means that sudo was not
    // called.
    QByteArray sudoLog()
    {
        QFile file(m_bin->path() + "/sudo.log");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QByteArray shimLog()
    {
        QFile file(m_bin->path() + "/log");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void init()
    {
        // Qt Test calls init before each test and each data row, so no log lines carry over from
        // one row to the next.
        m_bin = std::make_unique<QTemporaryDir>();
        // QFile::copy takes the permissions along, which keeps the copied shim executable.
        QVERIFY(QFile::copy(QStringLiteral(VANTREL_SHIMS "/sudo"), m_bin->path() + "/sudo"));
        // Logs its arguments, what it read from standard input and where it ran.
        writeShim("record",
            "printf 'argv:' >> \"$SHIM_LOG\"; for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$SHIM_LOG\"; done\n"
            "printf '\\nstdin:[' >> \"$SHIM_LOG\"; cat >> \"$SHIM_LOG\"; printf ']\\n' >> \"$SHIM_LOG\"\n"
            "pwd >> \"$SHIM_LOG\"\n");
        // Sends its standard input to standard error and fails, the case in which a password could
        // end up in a failure text.
        writeShim("echoerr", "cat >&2\nexit 4\n");
        // Ends by a signal instead of an exit status, which the runner has to report differently.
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
        // words() only splits the line and applies the alias, so nothing is executed here. That is
        // also why the macOS lines can be checked on any platform in the next test.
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
        // The copy is named vantrel so that ./vantrel resolves in the working directory, not on
        // the PATH.
        QVERIFY(QFile::copy(m_bin->path() + "/record", work.path() + "/vantrel"));
        ShellOptions options = withShims(ShellRunner::sudoOptions(QByteArray("pa ss\xc3\xa9")));
        options.workingDirectory = work.path();
        const auto outcome = awaitTask(ShellRunner(options).run("  sudo  ./vantrel -c latest.json  "));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        // With standard input to give, the runner first calls sudo -n true to learn whether sudo
        // would ask at all, and only then runs the real line.
        QCOMPARE(sudoLog(), "sudo [-n] [true]\nsudo [--stdin] [./vantrel] [-c] [latest.json]\n");
        // The brackets show the exact bytes: no newline is added after the password. The shim's
        // cat returns only at the end of input, so the line after it also proves that the pipe was
        // closed.
        QCOMPARE(shimLog(), "argv: [-c] [latest.json]\nstdin:[pa ss\xc3\xa9]\n" + work.path().toUtf8() + "\n");
    }

    void standardInputReachesOnlySudoLinesThatAsk_data()
    {
        QTest::addColumn<bool>("noPassword");
        QTest::addColumn<QByteArray>("sudoLineReads");
        QTest::newRow("sudo asks") << false << QByteArray("pw");
        QTest::newRow("sudo does not ask") << true << QByteArray();
    }

    void standardInputReachesOnlySudoLinesThatAsk()
    {
        QFETCH(bool, noPassword);
        QFETCH(QByteArray, sudoLineReads);
        const ShellRunner runner(withShims(ShellRunner::sudoOptions(QByteArray("pw")), noPassword));
        // Only the middle line starts with sudo. The last one has sudo as an argument, which must
        // not earn it the password.
        const auto outcome = awaitTask(runner.run("record plain\nsudo record viasudo\nrecord sudo"));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        const QByteArray dir = QDir::currentPath().toUtf8();
        QCOMPARE(shimLog(),
            "argv: [plain]\nstdin:[]\n" + dir + "\nargv: [viasudo]\nstdin:[" + sudoLineReads + "]\n" + dir
                + "\nargv: [sudo]\nstdin:[]\n" + dir + "\n");
        // The same in both rows: --stdin is passed even when sudo does not ask, and only the input
        // is held back.
        QCOMPARE(sudoLog(), "sudo [-n] [true]\nsudo [--stdin] [record] [viasudo]\n");
        // A command given as words is a sudo line by its first word as well.
        const auto single = awaitTask(runner.runCommand({"record", "words"}));
        QVERIFY2(single.value, qPrintable(single.error));
        QVERIFY(shimLog().endsWith("argv: [words]\nstdin:[]\n" + dir + "\n"));
    }

    void sudoReadsThePasswordItAsksFor_data()
    {
        QTest::addColumn<QByteArray>("given");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right") << QByteArray("s3cret pw") << true;
        QTest::newRow("wrong") << QByteArray("s3cret pX") << false;
    }

    void sudoReadsThePasswordItAsksFor()
    {
        QFETCH(QByteArray, given);
        QFETCH(bool, accepted);
        const ShellRunner runner(withShims(ShellRunner::sudoOptions(given), false, QString("s3cret pw")));
        const auto outcome = awaitTask(runner.run(linuxCommands.testPassword));
        // A refused password must still let the run finish; done tells that apart from a run that
        // is still waiting.
        QCOMPARE(outcome.done, true);
        QCOMPARE(bool(outcome.value), accepted);
        if (!accepted) {
            QVERIFY2(outcome.error.contains("incorrect password"), qPrintable(outcome.error));
            QVERIFY(!outcome.error.contains(given));
        }
        QVERIFY(!sudoLog().contains(given));
    }

    void failureTextsNeverCarryTheStandardInput_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("plain") << QByteArray("s3cr3t-pw");
        // A mask that looked only for the exact input would miss the password once the newline had
        // been trimmed from the text.
        QTest::newRow("with a line end") << QByteArray("s3cr3t-pw\n");
    }

    void failureTextsNeverCarryTheStandardInput()
    {
        QFETCH(QByteArray, input);
        // A command that echoes what it reads into its error stream, behind a sudo that passes it on.
        const ShellRunner runner(withShims(ShellRunner::sudoOptions(input)));
        std::optional<ShellException> caught;
        // The runner and the result slot are passed as parameters because a coroutine frame does
        // not keep a lambda's captures.
        const auto outcome = awaitTask([](const ShellRunner& r, std::optional<ShellException>& out) -> QCoro::Task<> {
            try {
                co_await r.run("sudo echoerr");
            } catch (const ShellException& e) {
                // Copied out and thrown again, so one run yields both the exception with its
                // captured streams and the error text that awaitTask reports.
                out = e;
                throw;
            }
        }(runner, caught));
        QVERIFY(outcome.failed());
        QVERIFY2(outcome.error.contains("exit status 4"), qPrintable(outcome.error));
        // Searching for the start of the password alone also catches one that was masked only in
        // part.
        QVERIFY2(!outcome.error.contains("s3cr3t"), qPrintable(outcome.error));
        QVERIFY(caught && caught->result());
        QVERIFY(!caught->result()->standardError.contains("s3cr3t"));
        QVERIFY(!caught->result()->standardOutput.contains("s3cr3t"));
    }

    void withoutStandardInputTheChildSeesItsEnd()
    {
        const auto outcome = awaitTask(ShellRunner(withShims()).run("sudo record"), std::chrono::seconds(10));
        QVERIFY(outcome.done); // a child reading stdin does not hang
        QVERIFY(shimLog().contains("stdin:[]"));
    }

    void programIsLookedUpOnTheRunnersPath()
    {
        // The client's own PATH does not have the shim directory.
        QVERIFY(!qEnvironmentVariable("PATH").contains(m_bin->path()));
        const auto outcome = awaitTask(ShellRunner(withShims()).run("sudo whoami"));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        // Without sudoOptions there is neither the --stdin alias nor the sudo -n true call.
        QCOMPARE(sudoLog(), "sudo [whoami]\n");
    }

    void collectsEachLinesResultInOrder()
    {
        const auto outcome = awaitTask(ShellRunner().run("echo one\n  echo   two  three\n"));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        // The newline at the end of the script does not count as a third, empty line.
        QCOMPARE(outcome.value->size(), 2);
        QCOMPARE(outcome.value->at(0).outText(), QString("one\n"));
        QCOMPARE(outcome.value->at(1).outText(), QString("two three\n"));
        QCOMPARE(outcome.value->at(1).exitCode, 0);
    }

    void failuresNameCommandStatusAndDirectory_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("mentions");
        // The script has two spaces before --flag and the expected text one: the failure names the
        // command as joined again from its words.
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
        // Creates ./log without execute permission, so that row fails at the start of the program
        // and not at its lookup.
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
        // The sudo line after false never ran, or the shim would have logged it.
        QVERIFY(sudoLog().isEmpty());
    }

    // The core reports while it runs: each line reaches the caller when it is written, not at the end.
    void outputLinesArriveAsTheyAreWritten()
    {
        // Waits (at most 5 s) for the test to answer its first line, so a runner that only hands
        // lines over at the end makes it say so.
        writeShim("talk",
            "echo first\n"
            "i=0; while [ ! -f \"$GO\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
            "[ -f \"$GO\" ] && echo 'heard while running' || echo 'heard only at the end'\n"
            "read -r pw; echo \"said: $pw\"\n"
            "printf 'written in '; sleep 0.1; printf 'two parts\\n'\n"
            "printf 'windows end\\r\\n'\n"
            "head -c 5000 /dev/zero | tr '\\0' x; echo\n"
            "echo\n"
            "printf 'no end of line'\n");
        const QString go = m_bin->path() + "/go";
        // The input has no newline, so the shim's read stops at the end of input but still fills
        // pw, which it then echoes.
        ShellOptions options = withShims(ShellRunner::sudoOptions(QByteArray("s3cr3t")));
        options.environment.insert("GO", go);
        // The shim writes eight lines and seven are expected. The two parts written 0.1 s apart
        // must arrive as one line, the carriage return must be gone, and the last line counts
        // without its newline.
        QStringList lines;
        options.onOutputLine = [&](const QString& line) {
            lines << line;
            // The first line creates the file the shim is polling for; writing it again on later
            // lines changes nothing.
            writeFile(go);
        };
        // The limit exceeds the shim's own wait of 100 times 0.05 s, so late delivery shows up as
        // a wrong line and not as a timeout.
        const auto outcome = awaitTask(ShellRunner(options).run("sudo talk"), std::chrono::seconds(15));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        // The overlong line is dropped whole; the empty one is a line.
        QCOMPARE(lines,
            QStringList({"first", "heard while running", "said: ******", "written in two parts", "windows end", "",
                "no end of line"}));
        // The result keeps the output as before, masked too.
        QVERIFY(outcome.value->first().outText().startsWith("first\nheard while running\nsaid: ******\n"));
    }

    void argumentsWithSpacesStayWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/a b";
        QFile(path).open(QIODevice::WriteOnly);
        // run() would split this path at its space; runCommand() takes the words as they are.
        const auto outcome = awaitTask(ShellRunner().runCommand({"chmod", "+x", path}));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        QVERIFY(QFileInfo(path).isExecutable());
    }
};

// Supplies a QCoreApplication, whose event loop the asynchronous runs need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestShellRunner)
#include "tst_shellrunner.moc"
