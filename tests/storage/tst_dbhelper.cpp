/*
 * Tests DBHelper against real SQLite files in a temporary home. Tasks are run to their end with
 * awaitTask, while a second connection from outside() prepares, alters or inspects the same file,
 * so the checks do not depend on DBHelper's own view of it. DBHelper keeps its connections and its
 * opening mode between calls, so both are reset around each test. The opening mode decides whether
 * the table is created on every call or only according to the stored user_version.
 */
#include "TestSupport.h"
#include "settings/Resources.h"
#include "storage/DBHelper.h"

#include <QFile>
#include <QTest>
#include <SQLiteCpp/Database.h>

using Opening = DBHelper::Opening;

namespace
{
    // A second, independent connection, as another program would open the file.
    SQLite::Database outside(const QString& path)
    {
        // Creates the file if it is missing, but not its directory, so tests that call this first
        // make the directory themselves. The connection closes when the returned object goes out
        // of scope.
        return SQLite::Database(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    }

    bool hasNodeTable(SQLite::Database& db)
    {
        return db.tableExists("node");
    }

    const NodeModel tokyo{"203.0.113.20", "jp-1.example", "pw-1", 443, "日本", "东京"};
}

class TestDBHelper : public QObject
{
    Q_OBJECT

private:
    // Holds the database file, so it has to outlive the connections DBHelper keeps open on it.
    std::unique_ptr<TempHome> m_home;
    QString dbPath() const { return m_home->configDir() + "/vantrel.db"; }

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each test function and each data row, so every row
    // starts without a database file.
    void init()
    {
        m_home = std::make_unique<TempHome>();
        DBHelper::closeAllForTesting();
        // Undoes the mode a previous test may have chosen; tests that do not set one run with the
        // platform's own.
        DBHelper::setOpeningForTesting(DBHelper::platformOpening);
    }
    void cleanup()
    {
        // Connections are closed first, while the file they refer to still exists.
        DBHelper::closeAllForTesting();
        m_home.reset();
    }

    void everyCallCreatesTheTable()
    {
        DBHelper::setOpeningForTesting(Opening::CreateOnEveryCall);
        const auto rows = awaitTask(DBHelper::selectAll()); // the directory and file appear too
        QVERIFY2(rows.value, qPrintable(rows.error));
        QVERIFY(rows.value->isEmpty());
        auto db = outside(dbPath());
        QVERIFY(hasNodeTable(db));
        // This mode creates the table but leaves the version number alone, so it stays at SQLite's
        // default of 0.
        QCOMPARE(db.execAndGet("PRAGMA user_version").getInt(), 0);

        // The table vanishes behind DBHelper's back. Deleting from a missing table would be an
        // error, so deleteTable succeeds only because the call creates the table again first.
        db.exec("DROP TABLE node");
        QVERIFY(awaitTask(DBHelper::deleteTable()).succeeded);
        QVERIFY(hasNodeTable(db));
    }

    void versionedOpening_data()
    {
        QTest::addColumn<int>("storedVersion"); // -1: no file at all
        QTest::addColumn<bool>("tableBefore");
        QTest::addColumn<bool>("tableAfter");
        QTest::newRow("no file") << -1 << false << true;
        // Only a missing file or version 0 leads to creating the table. An existing table keeps
        // its rows, while versions 1 and 2 without a table stay without one.
        QTest::newRow("version 0 with table and rows") << 0 << true << true;
        QTest::newRow("version 0 without table") << 0 << false << true;
        QTest::newRow("version 2 without table") << 2 << false << false;
        QTest::newRow("version 1 without table") << 1 << false << false;
    }

    void versionedOpening()
    {
        QFETCH(int, storedVersion);
        QFETCH(bool, tableBefore);
        QFETCH(bool, tableAfter);
        DBHelper::setOpeningForTesting(Opening::Versioned);
        if (storedVersion >= 0) {
            QDir().mkpath(m_home->configDir());
            // Lives only in this block, so the preparing connection is closed before DBHelper
            // opens the file.
            auto db = outside(dbPath());
            if (tableBefore) {
                db.exec(DBHelper::createStatement);
                db.exec("INSERT INTO node (ip, host, passwd, port, country, city) VALUES ('1', 'h', 'p', 1, 'c', 'c')");
            }
            db.exec("PRAGMA user_version = " + std::to_string(storedVersion));
        }

        QVERIFY(awaitTask(DBHelper::database()).value);
        auto db = outside(dbPath());
        // The version ends at 1 from each starting point: it is raised from 0, and a stored 2 is
        // set back to 1.
        QCOMPARE(db.execAndGet("PRAGMA user_version").getInt(), 1);
        QCOMPARE(hasNodeTable(db), tableAfter);
        if (tableBefore) {
            QCOMPARE(db.execAndGet("SELECT count(*) FROM node").getInt(), 1);
        }
        const auto rows = awaitTask(DBHelper::selectAll());
        QCOMPARE(rows.failed(), !tableAfter); // without the table every statement fails
    }

    void oneConnectionPerFileOpenedOnce()
    {
        DBHelper::setOpeningForTesting(Opening::Versioned);
        const auto first = awaitTask(DBHelper::database());
        QVERIFY(first.value);
        // Reset behind the connection's back: a second call must not read the version again.
        auto db = outside(dbPath());
        db.exec("PRAGMA user_version = 0");
        // The path now contains a double slash. Connections must be matched by the file they mean
        // and not by the text of the path, or a second one would be opened here.
        const ScopedEnv slashed("HOME", qgetenv("HOME") + "/"); // the same file by another spelling
        const auto second = awaitTask(DBHelper::database());
        QCOMPARE(second.value, first.value);
        // A fresh opening would have found version 0 and raised it to 1, so the remaining 0 shows
        // that the first connection was reused.
        QCOMPARE(db.execAndGet("PRAGMA user_version").getInt(), 0);
    }

    void aFailedOpeningLeavesNothingAndIsTriedAfresh()
    {
        DBHelper::setOpeningForTesting(Opening::Versioned);
        QDir().mkpath(m_home->configDir());
        auto holder = outside(dbPath());
        // An exclusive transaction keeps other connections from reading or writing until it ends,
        // so the opening cannot finish.
        holder.exec("BEGIN EXCLUSIVE"); // another program holds the file
        const auto blocked = awaitTask(DBHelper::database());
        QVERIFY(blocked.failed());
        holder.exec("ROLLBACK");

        const auto reopened = awaitTask(DBHelper::database());
        QVERIFY2(reopened.value, qPrintable(reopened.error));
        // Version 1 shows that the second attempt went through the whole opening and did not pick
        // up a half-opened connection from the first.
        QCOMPARE(outside(dbPath()).execAndGet("PRAGMA user_version").getInt(), 1);
    }

    void notADatabaseFails()
    {
        QDir().mkpath(m_home->configDir());
        // Content without the SQLite file header. SQLite reads the file only when a statement
        // needs it, so the error need not come from opening the connection.
        QVERIFY(writeFile(dbPath(), QByteArray(4096, 'x')));
        for (Opening opening : {Opening::Versioned, Opening::CreateOnEveryCall}) {
            // Drops whatever the previous mode left, so that the second mode has to open the file
            // itself.
            DBHelper::closeAllForTesting();
            DBHelper::setOpeningForTesting(opening);
            QVERIFY(awaitTask(DBHelper::selectAll()).failed());
        }
    }

    void aLinkInPlaceOfTheDatabaseIsNotWrittenThrough()
    {
        // Within this test the name hides the helper function outside().
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.path() + "/victim")); // empty: SQLite would make it a database
        QDir().mkpath(m_home->configDir());
        QVERIFY(QFile::link(outside.path() + "/victim", dbPath()));
        QVERIFY(awaitTask(DBHelper::insert(DBHelper::toRow(NodeModel{"1.1.1.1", "h", "p", 1, "", ""}))).failed());
        QFile victim(outside.path() + "/victim");
        QVERIFY(victim.open(QIODevice::ReadOnly));
        // A size of 0 shows that not even a database header was written through the link.
        QCOMPARE(victim.size(), 0);
    }

    void withoutHomeThereIsNoDatabase()
    {
        const ScopedEnv noHome("HOME", std::nullopt);
        const auto outcome = awaitTask(DBHelper::database());
        QVERIFY(outcome.failed());
        QVERIFY(outcome.error.contains("HOME"));
    }

    void insertAddsARowEachTimeWithValuesBound()
    {
        NodeModel hostile = tokyo;
        // Pasted into the statement text, this value would end the string literal and drop the
        // table. Bound as a parameter, it comes back unchanged in both rows.
        hostile.city = "x'); DROP TABLE node; --";
        QVERIFY(awaitTask(DBHelper::insert(DBHelper::toRow(hostile))).value);
        QVERIFY(awaitTask(DBHelper::insert(DBHelper::toRow(hostile))).value);
        auto db = outside(dbPath());
        // Neither row receives an id and nothing in the table rejects duplicates, so two equal
        // inserts give two rows.
        QCOMPARE(db.execAndGet("SELECT count(*) FROM node WHERE id IS NULL").getInt(), 2);

        const auto rows = awaitTask(DBHelper::selectAll());
        QVERIFY(rows.value);
        QCOMPARE(DBHelper::toNodes(*rows.value), QList<NodeModel>({hostile, hostile}));
        QStringList columns;
        for (const auto& column : rows.value->first()) {
            columns << column.first;
        }
        // A row lists its columns in table order, including id and current, which are not compared
        // through NodeModel here.
        QCOMPARE(columns, QStringList({"id", "ip", "host", "passwd", "port", "current", "country", "city"}));

        NodeRow foreign = DBHelper::toRow(tokyo);
        // SQL can bind values but not column names, so a name the table does not have must make
        // the insert fail.
        foreign.append({"evil) VALUES (1); --", QString("x")});
        QVERIFY(awaitTask(DBHelper::insert(foreign)).failed());
    }

    void emptyTableAndDelete()
    {
        // An empty table is a success holding an empty list, which is not the same as the empty
        // optional of a failure.
        QCOMPARE(awaitTask(DBHelper::selectAll()).value, std::optional<QList<NodeRow>>(QList<NodeRow>{}));
        QVERIFY(awaitTask(DBHelper::deleteTable()).succeeded);
        QVERIFY(awaitTask(DBHelper::insert(DBHelper::toRow(tokyo))).value);
        QVERIFY(awaitTask(DBHelper::deleteTable()).succeeded);
        QCOMPARE(awaitTask(DBHelper::selectAll()).value->size(), 0);
    }

    void replaceAllIsAllOrNothing()
    {
        QVERIFY(awaitTask(DBHelper::insert(DBHelper::toRow(tokyo))).value);
        NodeModel second = tokyo;
        second.ip = "198.51.100.1";
        NodeRow broken = DBHelper::toRow(second);
        broken.append({"no_such_column", QString("x")});

        // The first row is valid and the second names an unknown column. The failure must undo the
        // removal of the old rows as well as the first insert, so tokyo alone remains.
        QVERIFY(awaitTask(DBHelper::replaceAll({DBHelper::toRow(second), broken})).failed());
        QCOMPARE(DBHelper::toNodes(*awaitTask(DBHelper::selectAll()).value), QList<NodeModel>{tokyo});

        // Two equal rows are accepted here as well, and the old content is gone.
        QVERIFY(awaitTask(DBHelper::replaceAll({DBHelper::toRow(second), DBHelper::toRow(second)})).succeeded);
        QCOMPARE(DBHelper::toNodes(*awaitTask(DBHelper::selectAll()).value), QList<NodeModel>({second, second}));
    }

    void aSingleBadRowFailsTheWholeConversion_data()
    {
        QTest::addColumn<QString>("update");
        QTest::newRow("country NULL") << QString("country = NULL");
        QTest::newRow("port as text") << QString("port = 'four'"); // '443' would become an integer
        // SQLite columns do not force a type: an integer column keeps 443.5 as a real and a blob
        // as a blob, so such values do reach the conversion.
        QTest::newRow("port real") << QString("port = 443.5");
        QTest::newRow("port NULL") << QString("port = NULL");
        QTest::newRow("ip blob") << QString("ip = x'07'");
        QTest::newRow("host blob") << QString("host = x'00'");
        // This is 2 to the power of 32, one more than 32 bits can hold; cut down to an int it
        // would silently become port 0.
        QTest::newRow("port beyond int") << QString("port = 4294967296");
    }

    void aSingleBadRowFailsTheWholeConversion()
    {
        QFETCH(QString, update);
        QVERIFY(awaitTask(DBHelper::insert(DBHelper::toRow(tokyo))).value);
        QVERIFY(awaitTask(DBHelper::insert(DBHelper::toRow(tokyo))).value);
        // Only the second row is damaged. The first stays valid, so a conversion that skipped bad
        // rows would return one node instead of throwing.
        outside(dbPath()).exec(("UPDATE node SET " + update + " WHERE rowid = 2").toStdString());
        const auto rows = awaitTask(DBHelper::selectAll());
        // Reading still succeeds, because the types are checked in toNodes and not in selectAll.
        QVERIFY(rows.value);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, DBHelper::toNodes(*rows.value));
    }

    void builtInDatabaseHoldsSoundNodes()
    {
        auto db = outside(Resources::path("assets/data/vantrel.db"));
        // SQLite stores the text of the CREATE statement without IF NOT EXISTS, so the phrase is
        // removed before comparing. The shipped table must match the one DBHelper creates, to the
        // letter.
        QCOMPARE(QString::fromStdString(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'node'").getString()),
            QString(DBHelper::createStatement).remove("IF NOT EXISTS "));
        // With version 1 the versioned opening takes the table as already present and does not
        // create it.
        QCOMPARE(db.execAndGet("PRAGMA user_version").getInt(), 1);

        QDir().mkpath(m_home->configDir());
        // QFile::copy does not overwrite, so this works only because no call has created the
        // database yet.
        QVERIFY(QFile::copy(Resources::path("assets/data/vantrel.db"), dbPath()));
        const auto rows = awaitTask(DBHelper::selectAll());
        QVERIFY(rows.value);
        const QList<NodeModel> nodes = DBHelper::toNodes(*rows.value);
        QVERIFY(nodes.size() >= 3 && nodes.size() <= 5);
    }
};

QTEST_GUILESS_MAIN(TestDBHelper)
#include "tst_dbhelper.moc"
