/*
 * Turns the store's callbacks into one console line apiece and changes no state.
 */
#include "app/AppBlocObserver.h"

#include "base/Console.h"

void AppBlocObserver::onTransition(const NodeState& current, const NodeEvent& event, const NodeState& next)
{
    // One arg call fills all three places, so a "%2" inside a state's text stays as it is.
    Console::print(QStringLiteral("Transition { currentState: %1, event: %2, nextState: %3 }")
                       .arg(current.toString(), toString(event), next.toString()));
}

void AppBlocObserver::onChange(const NodeState& current, const NodeState& next)
{
    Console::print(
        QStringLiteral("Change { currentState: %1, nextState: %2 }").arg(current.toString(), next.toString()));
}
