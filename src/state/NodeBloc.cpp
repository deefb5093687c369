/*
 * Runs node events through a queue into new states. add() queues and schedules one drain(), which
 * hands each event to handle(); that derives the next state with copyWith(), and emitState() tells
 * the observer, stores it and signals it.
 */
#include "state/NodeBloc.h"

#include "base/Console.h"
#include "settings/SPUtils.h"

#include <QTimer>

NodeBloc::NodeBloc(QObject* parent)
    : QObject(parent)
    , m_observer(BlocObserver::installed())
{
}

void NodeBloc::add(NodeEvent event)
{
    m_queue.enqueue(std::move(event));
    if (!m_drainScheduled) {
        m_drainScheduled = true;
        QTimer::singleShot(0, this, &NodeBloc::drain);
    }
}

void NodeBloc::drain()
{
    // Cleared before the loop, so an add() made by a listener schedules another drain; if this
    // loop has already taken that event, the later drain finds an empty queue.
    m_drainScheduled = false;
    // A listener may add events while one is handled; they wait their turn in the same queue.
    while (!m_queue.isEmpty()) {
        const NodeEvent event = m_queue.dequeue();
        handle(event);
    }
}

void NodeBloc::handle(const NodeEvent& event)
{
    std::visit(
        [this, &event](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, AddNodeEvent>) {
                // The list replaces the old one, even when it is empty.
                emitState(event, m_state.copyWith(e.nodes));
                Console::print(QStringLiteral("SHOW DATA ") + nodeListToString(e.nodes));
            } else if constexpr (std::is_same_v<E, UpdateConnectStatusEvent>) {
                // Arguments are positional: each {} is an empty optional that keeps its field, and
                // the fifth is connectStatus.
                emitState(event, m_state.copyWith({}, {}, {}, {}, e.connected));
            } else if constexpr (std::is_same_v<E, UpdateConnectedNodeEvent>) {
                emitState(event, m_state.copyWith({}, {}, {}, {}, {}, e.node));
            } else if constexpr (std::is_same_v<E, UpdateMenuIndexEvent>) {
                emitState(event, m_state.copyWith({}, e.index));
            } else if constexpr (std::is_same_v<E, UpdateNodeIndexEvent>) {
                emitState(event, m_state.copyWith({}, {}, e.index));
            } else if constexpr (std::is_same_v<E, ChangeLanguageEvent>) {
                // Saved before emitting, so a listener that reads the stored locale already gets
                // the new code.
                SPUtils::saveLocale(e.code);
                emitState(event, m_state.copyWith({}, {}, {}, e.code));
            }
        },
        event);
}

void NodeBloc::emitState(const NodeEvent& event, NodeState next)
{
    if (m_emitted && next == m_state) {
        return;
    }
    // The observer runs while m_state is still the old state; listeners of the signal already see
    // the new one through state().
    if (m_observer) {
        m_observer->onTransition(m_state, event, next);
        m_observer->onChange(m_state, next);
    }
    m_state = std::move(next);
    m_emitted = true;
    Q_EMIT stateEmitted(m_state);
}
