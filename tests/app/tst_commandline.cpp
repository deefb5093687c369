/*
 * Checks CommandLine::answer from a table: each row gives arguments and the kind of answer
 * expected, and the test puts a program name in front, as in a real argument list.
 */
#include "app/CommandLine.h"

#include <QTest>

// --help and --version answer at once; everything else, Qt's own options first, starts the client.
class TestCommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answersOnlyItsOwnOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected"); // "help", "version" or "" (the client starts)
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("Qt's options") << QStringList{"-platform", "offscreen", "-reverse", "-style", "fusion"} << "";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "";
        // A bare "--" ends the options, so the "--version" behind it is an ordinary argument.
        QTest::newRow("after --") << QStringList{"--", "--version"} << "";
        QTest::newRow("--version") << QStringList{"--version"} << "version";
        QTest::newRow("-v") << QStringList{"-v"} << "version";
        QTest::newRow("after Qt's options") << QStringList{"-reverse", "-platform", "xcb", "--version"} << "version";
        QTest::newRow("beside an unknown option") << QStringList{"--bogus", "-v"} << "version";
        QTest::newRow("--help") << QStringList{"--help"} << "help";
        QTest::newRow("-h") << QStringList{"-h"} << "help";
        // Help wins although version comes first.
        QTest::newRow("help before version") << QStringList{"--version", "--help"} << "help";
    }

    void answersOnlyItsOwnOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        const std::optional<QString> answer = CommandLine::answer(QStringList{"vantrel-desktop"} + arguments);
        if (expected.isEmpty()) {
            // No answer is an empty optional, which differs from an answer with empty text.
            QCOMPARE(answer, std::nullopt);
        } else if (expected == "version") {
            QCOMPARE(answer, QString("vantrel-desktop " VANTREL_VERSION "\n"));
        } else {
            // This has to come first, since the checks below dereference the optional.
            QVERIFY(answer);
            QVERIFY2(answer->startsWith("Usage: "), qPrintable(*answer));
            QVERIFY(answer->contains("-h, --help"));
            QVERIFY(answer->contains("-v, --version"));
        }
    }
};

// The guiless main creates no GUI application, so this test needs no display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
