#include "ui/NodeListModel.h"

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
    if (state.nodeModel != m_nodes) {
        beginResetModel();
        m_nodes = state.nodeModel;
        m_nodeIndex = state.nodeIndex;
        endResetModel();
        return;
    }
    if (state.nodeIndex == m_nodeIndex) {
        return;
    }
    const int old = m_nodeIndex;
    m_nodeIndex = state.nodeIndex;
    for (const int row : {old, m_nodeIndex}) {
        if (row >= 0 && row < m_nodes.size()) {
            const QModelIndex changed = index(row);
            Q_EMIT dataChanged(changed, changed, {Qt::CheckStateRole});
        }
    }
}

int NodeListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_nodes.size());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_nodes.size()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return title(m_nodes.at(index.row()));
    case Qt::CheckStateRole:
        return index.row() == m_nodeIndex ? Qt::Checked : Qt::Unchecked;
    default:
        return {};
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
    Q_EMIT checkToggled(index.row());
    return false;
}
