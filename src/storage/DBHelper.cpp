/*
 * Keeps the node table in an SQLite file under the configuration directory and converts between
 * its rows and NodeModel. Each operation first awaits database(), which opens the file once per
 * path and then hands out the same connection. Rows travel as lists of column name and value;
 * toRow() and toNodes() translate them, and the latter accepts only the types that columnValue()
 * produces. Failures are reported as exceptions.
 */
#include "storage/DBHelper.h"

#include "settings/ConfigDir.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <memory>
#include <sqlite3.h>
#include <stdexcept>

namespace
{
    DBHelper::Opening g_opening = DBHelper::platformOpening;

    // The process's connections by absolute, normalized file path; never closed.
    QHash<QString, std::shared_ptr<SQLite::Database>>& connections()
    {
        // Owns the connections behind the raw pointers that database() returns.
        static QHash<QString, std::shared_ptr<SQLite::Database>> open;
        return open;
    }

    // Column names go into the SQL text itself, where they cannot be bound as parameters, so
    // insertRow() checks them against this set.
    const QSet<QString>& nodeColumns()
    {
        static const QSet<QString> columns{"id", "ip", "host", "passwd", "port", "current", "country", "city"};
        return columns;
    }

    std::shared_ptr<SQLite::Database> openFile(const QString& path, DBHelper::Opening opening)
    {
        // A link standing in the database's place is refused, never written through.
        auto db = std::make_shared<SQLite::Database>(
            path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
        // In this mode the version is ignored and database() runs the create statement itself.
        if (opening == DBHelper::Opening::CreateOnEveryCall) {
            return db;
        }
        // A new file reports 0, so the table is created and the version set to 1; the next open
        // reads 1 and returns at once.
        const int version = db->execAndGet("PRAGMA user_version").getInt();
        if (version == 1) {
            return db;
        }
        // Table and version are committed together: a failure between them leaves version 0, and
        // the next open creates the table again.
        db->exec("BEGIN EXCLUSIVE");
        try {
            if (version == 0) {
                db->exec(DBHelper::createStatement);
            }
            db->exec("PRAGMA user_version = 1");
            db->exec("COMMIT");
        } catch (...) {
            try {
                db->exec("ROLLBACK");
            } catch (...) {
                // The transaction may already have ended with the failure.
            }
            throw; // the connection closes with its last reference, so the next call opens afresh
        }
        return db;
    }

    // The type follows the value stored, not the column's declaration. Integers come back as
    // qint64, which integerAt() insists on; NULL becomes an invalid QVariant, which insertRow()
    // binds as NULL again.
    QVariant columnValue(const SQLite::Column& column)
    {
        if (column.isInteger()) {
            return QVariant::fromValue<qint64>(column.getInt64());
        }
        if (column.isFloat()) {
            return column.getDouble();
        }
        if (column.isText()) {
            return QString::fromUtf8(column.getText());
        }
        if (column.isBlob()) {
            // Copies the bytes, because SQLite's pointer is good only until the statement moves
            // on.
            return QByteArray(static_cast<const char*>(column.getBlob()), column.getBytes());
        }
        return {};
    }

    // Builds the statement from the row's own columns, then binds the values: a row with ip and
    // port gives "INSERT OR REPLACE INTO node (ip, port) VALUES (?, ?)". A row that collides with
    // an existing unique key replaces it.
    qint64 insertRow(SQLite::Database& db, const NodeRow& row)
    {
        QStringList names;
        QStringList placeholders;
        for (const auto& [name, value] : row) {
            // Column names are ours, never outside input; only the table's own are accepted.
            if (!nodeColumns().contains(name)) {
                throw std::invalid_argument("no such column in node: " + name.toStdString());
            }
            names << name;
            placeholders << QStringLiteral("?");
        }
        SQLite::Statement statement(db,
            QStringLiteral("INSERT OR REPLACE INTO node (%1) VALUES (%2)")
                .arg(names.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")))
                .toStdString());
        // SQLite numbers parameters from 1. Both loops walk the row in the same order, which keeps
        // each value with its name.
        int index = 1;
        for (const auto& [name, value] : row) {
            if (value.typeId() == QMetaType::QString) {
                statement.bind(index, value.toString().toStdString());
            } else if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong) {
                statement.bind(index, static_cast<int64_t>(value.toLongLong()));
            } else if (!value.isValid()) {
                statement.bind(index);
            } else {
                throw std::invalid_argument("unsupported value for column " + name.toStdString());
            }
            ++index;
        }
        statement.exec();
        return db.getLastInsertRowid();
    }

    QString textAt(const NodeRow& row, const char* name)
    {
        for (const auto& [column, value] : row) {
            if (column == QLatin1String(name)) {
                if (value.typeId() != QMetaType::QString) {
                    // Ends the search and falls through to the throw, so NULL or a number in a
                    // text column is an error.
                    break;
                }
                return value.toString();
            }
        }
        throw std::runtime_error(std::string("node row without text in ") + name);
    }

    int integerAt(const NodeRow& row, const char* name)
    {
        for (const auto& [column, value] : row) {
            if (column == QLatin1String(name) && value.typeId() == QMetaType::LongLong) {
                const qint64 number = value.toLongLong();
                // A value such as 3000000000, above the int maximum of 2147483647, ends in the
                // throw below instead of being cut down.
                if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()) {
                    return static_cast<int>(number);
                }
            }
        }
        throw std::runtime_error(std::string("node row without integer in ") + name);
    }
}

QCoro::Task<SQLite::Database*> DBHelper::database()
{
    const std::optional<QString> dir = ConfigDir::fromHome();
    if (!dir) {
        throw std::runtime_error("HOME is not set: the node database has no place");
    }
    ConfigDir::ensure(*dir);
    const QString file = QDir(*dir).filePath(QStringLiteral("vantrel.db"));
    // Normalized so that different spellings of one path share a connection.
    const QString key = QDir::cleanPath(QFileInfo(file).absoluteFilePath());

    auto& open = connections();
    auto found = open.constFind(key);
    if (found == open.constEnd()) {
        // If openFile() throws, nothing is inserted and the next call tries again.
        found = open.insert(key, openFile(key, g_opening));
    }
    SQLite::Database* db = found->get();
    if (g_opening == Opening::CreateOnEveryCall) {
        db->exec(createStatement);
    }
    co_return db;
}

QCoro::Task<QList<NodeRow>> DBHelper::selectAll()
{
    SQLite::Database* db = co_await database();
    // No ORDER BY, so callers cannot count on the row order.
    SQLite::Statement query(*db, "SELECT * FROM node");
    QList<NodeRow> rows;
    while (query.executeStep()) {
        NodeRow row;
        for (int i = 0; i < query.getColumnCount(); ++i) {
            row.append({QString::fromUtf8(query.getColumnName(i)), columnValue(query.getColumn(i))});
        }
        rows.append(std::move(row));
    }
    co_return rows;
}

QCoro::Task<qint64> DBHelper::insert(NodeRow row)
{
    SQLite::Database* db = co_await database();
    co_return insertRow(*db, row);
}

QCoro::Task<> DBHelper::deleteTable()
{
    SQLite::Database* db = co_await database();
    SQLite::Statement statement(*db, "DELETE FROM node");
    // DELETE yields no rows, so the first step does all the work; the table itself stays.
    while (statement.executeStep()) { }
}

QCoro::Task<> DBHelper::replaceAll(QList<NodeRow> rows)
{
    SQLite::Database* db = co_await database();
    // Rolls back on destruction unless committed, so a row that insertRow() rejects leaves the old
    // rows in place. Nothing may be awaited before the commit: the connection is shared, and
    // another operation would land inside this transaction.
    SQLite::Transaction transaction(*db);
    db->exec("DELETE FROM node");
    for (const NodeRow& row : rows) {
        insertRow(*db, row);
    }
    transaction.commit();
}

QList<NodeModel> DBHelper::toNodes(const QList<NodeRow>& rows)
{
    QList<NodeModel> nodes;
    nodes.reserve(rows.size());
    for (const NodeRow& row : rows) {
        // The order must match NodeModel's fields; swapping two of the strings would still
        // compile. One bad row makes the whole conversion throw.
        nodes.append(NodeModel{textAt(row, "ip"), textAt(row, "host"), textAt(row, "passwd"), integerAt(row, "port"),
            textAt(row, "country"), textAt(row, "city")});
    }
    return nodes;
}

// Leaves out id and current, so inserting the result leaves those two to the table.
NodeRow DBHelper::toRow(const NodeModel& node)
{
    return {
        {QStringLiteral("ip"), node.ip},
        {QStringLiteral("host"), node.host},
        {QStringLiteral("passwd"), node.passwd},
        {QStringLiteral("port"), QVariant::fromValue<qint64>(node.port)},
        {QStringLiteral("country"), node.country},
        {QStringLiteral("city"), node.city},
    };
}

void DBHelper::setOpeningForTesting(Opening opening)
{
    // Connections already open stay as they are; only later database() calls see the change.
    g_opening = opening;
}

void DBHelper::closeAllForTesting()
{
    // Closes the connections, so pointers obtained from database() earlier must no longer be used.
    connections().clear();
}
