#pragma once

#include "state/NodeModel.h"

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

namespace SQLite
{
    class Database;
}

// One row of the node table as column name → value, in column order. Text is a QString, an
// integer a qint64, NULL an invalid QVariant.
using NodeRow = QList<QPair<QString, QVariant>>;

// The local node table in HOME/.vantrelConfig/vantrel.db. One connection per file for the life of
// the process.
class DBHelper final
{
public:
    DBHelper() = delete;

    static constexpr auto createStatement
        = "CREATE TABLE IF NOT EXISTS node(id TEXT PRIMARY KEY , ip TEXT, host TEXT, passwd TEXT, port INTEGER, "
          "current INTEGER, country TEXT, city TEXT)";

    enum class Opening
    {
        // macOS: the schema is versioned with PRAGMA user_version and created once, exclusively.
        Versioned,
        // Linux and Windows: the table is created on every call.
        CreateOnEveryCall,
    };
#if defined(Q_OS_MACOS)
    static constexpr Opening platformOpening = Opening::Versioned;
#else
    static constexpr Opening platformOpening = Opening::CreateOnEveryCall;
#endif

    static QCoro::Task<SQLite::Database*> database();
    static QCoro::Task<QList<NodeRow>> selectAll();
    static QCoro::Task<qint64> insert(NodeRow row);
    static QCoro::Task<> deleteTable();
    // Empties the table and fills it with the rows in one transaction: all of them or, on any
    // failure, the table as it was.
    static QCoro::Task<> replaceAll(QList<NodeRow> rows);

    // Every row, or a failure when any row lacks a text or an integer where a node needs one.
    static QList<NodeModel> toNodes(const QList<NodeRow>& rows);
    static NodeRow toRow(const NodeModel& node);

    // Tests run both openings on this machine and start each case with no connection open.
    static void setOpeningForTesting(Opening opening);
    static void closeAllForTesting();
};
