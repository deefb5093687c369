#pragma once

#include "state/NodeState.h"

#include <QAbstractListModel>

// The node list of a state as rows: "country--city", checked only at the selected position. A
// check box that the user toggles does not change the row; the model reports the tap and the
// store decides.
class NodeListModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit NodeListModel(QObject* parent = nullptr);

    // Takes the rows of a state; only rows whose check changed are reported when the list is the same.
    void setState(const NodeState& state);

    static QString title(const NodeModel& node);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

Q_SIGNALS:
    void checkToggled(int row);

private:
    Q_DISABLE_COPY_MOVE(NodeListModel)

    // Shared with the store's state, not copied.
    QList<NodeModel> m_nodes;
    int m_nodeIndex = 0;
};
