#pragma once

#include "state/BlocObserver.h"
#include "state/NodeEvent.h"
#include "state/NodeState.h"

#include <QObject>
#include <QQueue>

// The single store of node state. Events take effect one at a time, in the order added, each on
// the state the one before left; an emitted state equal to the current one is dropped, except the
// store's first emission.
class NodeBloc final : public QObject
{
    Q_OBJECT

public:
    explicit NodeBloc(QObject* parent = nullptr);

    // Queues the event; it takes effect later on the event loop.
    void add(NodeEvent event);
    const NodeState& state() const { return m_state; }

Q_SIGNALS:
    void stateEmitted(const NodeState& state);

private:
    Q_DISABLE_COPY_MOVE(NodeBloc)

    void drain();
    void handle(const NodeEvent& event);
    void emitState(const NodeEvent& event, NodeState next);

    NodeState m_state;
    QQueue<NodeEvent> m_queue;
    bool m_drainScheduled = false;
    bool m_emitted = false;
    std::shared_ptr<BlocObserver> m_observer;
};
