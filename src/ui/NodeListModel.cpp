/*
 * Presents the store's node list to a view, one row per node, with a check mark on the selected
 * node and the latest latency figure for each row. setState() takes over nodes, selection and
 * tunnel status, while setLatency() brings in figures row by row and keeps track of the fastest.
 * data() turns these into texts and colours when asked, judging a figure's age at that moment.
 * Checking a row changes nothing here: it emits checkToggled, and the mark moves when a later
 * state carries the new index.
 */
#include "ui/NodeListModel.h"

#include "i18n/S.h"
#include "ui/Theme.h"

NodeListModel::NodeListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

QString NodeListModel::title(const NodeModel& node)
{
    return node.country + QStringLiteral("--") + node.city;
}

void NodeListModel::setState(const NodeState& state)
{
    const bool tunnelChanged = state.connectStatus != m_connected;
    m_connected = state.connectStatus;
    // A reset makes views drop their selection and current row, so it is done only when the list
    // itself differs. Latencies are kept by row number and would belong to the wrong nodes in a
    // new list, so they go too.
    if (state.nodeModel != m_nodes) {
        beginResetModel();
        m_nodes = state.nodeModel;
        m_nodeIndex = state.nodeIndex;
        m_latencies.clear();
        m_fastestRow = -1;
        endResetModel();
        return;
    }
    // isStale() depends on the tunnel status, so a change of it can alter the text, colour and
    // fastest mark of every row.
    if (tunnelChanged) {
        refreshLatencies();
    }
    if (state.nodeIndex == m_nodeIndex) {
        return;
    }
    const int old = m_nodeIndex;
    m_nodeIndex = state.nodeIndex;
    // Moving from row 2 to row 5 repaints just those two. An index outside the list, such as -1
    // for no row, is skipped.
    for (const int row : {old, m_nodeIndex}) {
        if (row >= 0 && row < m_nodes.size()) {
            const QModelIndex changed = index(row);
            Q_EMIT dataChanged(changed, changed, {Qt::CheckStateRole});
        }
    }
}

void NodeListModel::setLatency(int row, const Latency& latency)
{
    if (row < 0 || row >= m_nodes.size()) {
        return;
    }
    // The list is either empty or as long as m_nodes. The first figure fills it with empty
    // optionals, which stand for rows not measured yet.
    if (m_latencies.size() != m_nodes.size()) {
        m_latencies.resize(m_nodes.size());
    }
    m_latencies[row] = latency;
    // m_fastestRow is -1 or a row whose figure was measured, which is why its ms can be read below
    // without a check.
    const int oldFastest = m_fastestRow;
    if (m_fastestRow == row) {
        // The fastest was measured again; any row may lead now.
        m_fastestRow = -1;
        // With 120, 180 and 150 ms in rows 0 to 2, row 0 measured again at 200 makes the scan go
        // from row 0 to 1 to 2, and row 2 leads. On a tie the earlier row wins. If no measured
        // figure is left, the result stays -1.
        for (int other = 0; other < m_latencies.size(); ++other) {
            const auto& figure = m_latencies.at(other);
            if (figure && figure->outcome == Latency::Outcome::Measured
                && (m_fastestRow < 0 || figure->ms < m_latencies.at(m_fastestRow)->ms)) {
                m_fastestRow = other;
            }
        }
    } else if (latency.outcome == Latency::Outcome::Measured
        && (m_fastestRow < 0 || latency.ms < m_latencies.at(m_fastestRow)->ms)) {
        m_fastestRow = row;
    }
    const QList<int> roles{LatencyTextRole, LatencyColorRole, FastestRole, Qt::AccessibleTextRole};
    // The old leader loses its mark and the new one gains it, so both need a repaint besides the
    // measured row. The same row may come up twice, which only repeats the signal.
    for (const int changed : {oldFastest, row, m_fastestRow}) {
        if (changed >= 0) {
            Q_EMIT dataChanged(index(changed), index(changed), roles);
        }
    }
}

void NodeListModel::clearLatencies()
{
    if (m_latencies.isEmpty()) {
        return;
    }
    m_latencies.clear();
    m_fastestRow = -1;
    refreshLatencies();
}

void NodeListModel::refreshLatencies()
{
    // An empty list has no first or last row to name in the signal.
    if (!m_nodes.isEmpty()) {
        Q_EMIT dataChanged(index(0), index(int(m_nodes.size()) - 1),
            {LatencyTextRole, LatencyColorRole, FastestRole, Qt::AccessibleTextRole});
    }
}

bool NodeListModel::isStale(const Latency& latency, Latency::Clock::time_point now) const
{
    // While connected, a figure counts as stale whatever its age; otherwise it turns stale on
    // reaching freshFor exactly.
    return m_connected || now - latency.at >= freshFor;
}

namespace
{
    // What the row shows and what a screen reader hears differ only in the figure's words and the
    // separator before the age.
    QString describeLatency(const Latency& latency, bool stale, Latency::Clock::time_point now, const QString& measured,
        const QString& separator)
    {
        const S texts = S::current();
        QString text;
        switch (latency.outcome) {
        case Latency::Outcome::Measured:
            text = measured;
            break;
        case Latency::Outcome::Timeout:
            text = texts.latencyTimeout();
            break;
        case Latency::Outcome::Failed:
            text = texts.latencyFailed();
            break;
        }
        if (stale) {
            // Whole minutes, rounded down: 119 seconds give 1. The lower bound of 0 covers a
            // figure stamped later than now.
            const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - latency.at).count();
            text += separator + texts.latencyAge(int(std::max<qint64>(0, minutes)));
        }
        return text;
    }
}

QString NodeListModel::latencyText(const Latency& latency, bool stale, Latency::Clock::time_point now)
{
    return describeLatency(latency, stale, now, QStringLiteral("%1 ms").arg(latency.ms), QStringLiteral(" · "));
}

QString NodeListModel::spokenLatency(const Latency& latency, bool stale, Latency::Clock::time_point now)
{
    return describeLatency(latency, stale, now, S::current().latencySpoken(latency.ms), QStringLiteral(", "));
}

QColor NodeListModel::latencyColor(const Latency& latency, bool stale)
{
    if (stale) {
        return Theme::latencyStale;
    }
    if (latency.outcome != Latency::Outcome::Measured) {
        return Theme::latencyPoor;
    }
    // The limits belong to the slower class: 249 is good, 250 and 399 are fair, 400 is poor.
    return latency.ms < 250 ? Theme::latencyGood : latency.ms < 400 ? Theme::latencyFair : Theme::latencyPoor;
}

int NodeListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows exist only under the invalid root index, and a row has no children.
    return parent.isValid() ? 0 : int(m_nodes.size());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_nodes.size()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return title(m_nodes.at(index.row()));
    case Qt::CheckStateRole:
        return index.row() == m_nodeIndex ? Qt::Checked : Qt::Unchecked;
    case LatencyTextRole:
    case LatencyColorRole:
    case FastestRole:
    case Qt::AccessibleTextRole:
        break;
    default:
        return {};
    }
    // Covers both an empty latency list and a row without a figure. A screen reader still gets the
    // node's title, and FastestRole a plain false.
    if (index.row() >= m_latencies.size() || !m_latencies.at(index.row())) {
        if (role == Qt::AccessibleTextRole) {
            return title(m_nodes.at(index.row()));
        }
        return role == FastestRole ? QVariant(false) : QVariant();
    }
    const Latency& latency = *m_latencies.at(index.row());
    // Read once, so that the stale check and the age in the text rest on the same moment.
    const auto now = Latency::Clock::now();
    const bool stale = isStale(latency, now);
    // Only a fresh figure may claim to be the fastest.
    const bool fastest = index.row() == m_fastestRow && !stale;
    switch (role) {
    case LatencyTextRole:
        return latencyText(latency, stale, now);
    case LatencyColorRole:
        return latencyColor(latency, stale);
    case FastestRole:
        return fastest;
    default:
        // What a screen reader says for the row: the painted figure is in no text of its own.
        return title(m_nodes.at(index.row())) + QStringLiteral(", ") + spokenLatency(latency, stale, now)
            + (fastest ? QStringLiteral(", ") + S::current().latencyFastest() : QString());
    }
}

Qt::ItemFlags NodeListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
}

bool NodeListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    Q_UNUSED(value);
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= m_nodes.size()) {
        return false;
    }
    // The value is ignored, so checking and unchecking both just report the row. The result is
    // false because the model's own data has not changed.
    Q_EMIT checkToggled(index.row());
    return false;
}
