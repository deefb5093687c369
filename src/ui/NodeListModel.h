#pragma once

#include "net/LatencyProbe.h"
#include "state/NodeState.h"

#include <QAbstractListModel>
#include <QColor>

#include <optional>

// The node list of a state as rows: "country--city", checked only at the selected position; a
// row's accessible name adds its latency as a screen reader says it ("香港--九龙, 18 毫秒, 最快"). A
// check box that the user toggles does not change the row; the model reports the tap and the
// store decides.
class NodeListModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role
    {
        // The row's latency as shown at its right: "86 ms", "超时", with its age when not fresh.
        LatencyTextRole = Qt::UserRole + 1,
        LatencyColorRole,
        // The fastest fresh figure of the list.
        FastestRole,
    };

    // A figure older than this shows its age, greyed: the path to the node may have changed.
    static constexpr std::chrono::minutes freshFor{10};

    explicit NodeListModel(QObject* parent = nullptr);

    // Takes the rows of a state; only rows whose check changed are reported when the list is the same.
    void setState(const NodeState& state);

    static QString title(const NodeModel& node);

    // Figures belong to the rows of the list shown; a new list starts without any.
    void setLatency(int row, const Latency& latency);
    void clearLatencies();
    // Redraws the figures: their age moved on, or the language changed.
    void refreshLatencies();

    // While a tunnel is up every figure is from before it, and stale.
    bool isStale(const Latency& latency, Latency::Clock::time_point now) const;
    static QString latencyText(const Latency& latency, bool stale, Latency::Clock::time_point now);
    // The same for the ear: "18 毫秒" where the row shows "18 ms", the age after a comma.
    static QString spokenLatency(const Latency& latency, bool stale, Latency::Clock::time_point now);
    static QColor latencyColor(const Latency& latency, bool stale);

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
    bool m_connected = false;
    // Sized on the first figure, so a long list that is never measured costs nothing.
    QList<std::optional<Latency>> m_latencies;
    int m_fastestRow = -1;
};
