/*
 * Writes and reads secrets through KeychainCredentialStore, and checks that they never show up in
 * files under the home directory, with or without a reachable keyring. The case without a keyring
 * takes two functions: unreachableStoreFailsInsteadOfFallingBack() starts this same executable
 * again with a dead bus address, and writeWithoutKeyring() does the checking inside that child. In
 * an ordinary run the second one skips itself.
 */
#include "TestSupport.h"
#include "settings/CredentialStore.h"

#include <QDirIterator>
#include <QProcess>
#include <QTest>
#include <QUuid>

// Runs against the keyring daemon of the test session's private bus.
class TestCredentialStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Looks only at whether the variable is set, so the child process, whose address leads
        // nowhere, gets past this point.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QSKIP("needs the private session bus that scripts/test starts");
        }
    }

    void writeThenReadBack()
    {
        KeychainCredentialStore store;
        // A fresh UUID makes sure that no earlier run has left an entry under this key.
        const QString key = "passwd-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto absent = awaitTask(store.read(key));
        // The result has two layers: the outer optional is set when the read itself worked, and
        // the inner one is empty when there is no such entry. The outer one is checked before it
        // is dereferenced.
        QVERIFY2(absent.value, qPrintable(absent.error));
        QCOMPARE(*absent.value, std::nullopt);

        const QString secret = "pä ss wörd \"'$";
        QVERIFY(awaitTask(store.write(key, secret)).succeeded);
        QCOMPARE(awaitTask(store.read(key)).value, std::optional<std::optional<QString>>(secret));

        // Overwrites the same key. An empty secret must come back as an empty string and not as a
        // missing entry.
        QVERIFY(awaitTask(store.write(key, "")).succeeded);
        QCOMPARE(awaitTask(store.read(key)).value, std::optional<std::optional<QString>>(QString("")));
    }

    void secretNeverLandsInAPlainFile()
    {
        TempHome home;
        KeychainCredentialStore store;
        const QString secret = "plain-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // A key of its own: the client's own "passwd" entry belongs to the end-to-end test running alongside.
        QVERIFY(
            awaitTask(store.write("passwd-" + QUuid::createUuid().toString(QUuid::WithoutBraces), secret)).succeeded);
        // Without QDir::Hidden the search would pass over dot files and dot directories, where
        // settings usually lie.
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(secret.toUtf8()), qPrintable(file.fileName()));
        }
    }

    void unreachableStoreFailsInsteadOfFallingBack()
    {
        // The bus connection is made once per process, so a process of its own has no keyring at all.
        TempHome home;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        // Without this variable the child would skip its test and still exit with 0, and this test
        // would pass with nothing checked.
        env.insert("VANTREL_NO_KEYRING_CHILD", "1");
        env.insert("HOME", home.path());
        child.setProcessEnvironment(env);
        // Given a function name as argument, Qt Test runs that function alone, together with
        // initTestCase().
        child.start(QCoreApplication::applicationFilePath(), {"writeWithoutKeyring"});
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitCode() == 0, child.readAll().constData());
    }

    void writeWithoutKeyring()
    {
        if (!qEnvironmentVariableIsSet("VANTREL_NO_KEYRING_CHILD")) {
            QSKIP("runs as the child of unreachableStoreFailsInsteadOfFallingBack");
        }
        KeychainCredentialStore store;
        const auto written = awaitTask(store.write("passwd", "secret-without-keyring"));
        // A store that hangs and one that reports an error are different results: the task has to
        // complete, and complete with a failure.
        QVERIFY(written.done);
        QVERIFY(written.failed());
        // The error text may be shown or logged, so it must not carry the secret.
        QVERIFY(!written.error.contains("secret-without-keyring"));
        const auto read = awaitTask(store.read("passwd"));
        QVERIFY(read.failed());

        // HOME is the temporary directory set by the parent, so a fallback copy written there
        // would be found.
        QDirIterator it(qEnvironmentVariable("HOME"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains("secret-without-keyring"), qPrintable(file.fileName()));
        }
    }
};

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "tst_credentialstore.moc"
