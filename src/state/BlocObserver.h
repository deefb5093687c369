#pragma once

#include "state/NodeEvent.h"
#include "state/NodeState.h"

#include <memory>

// Told of every state a store emits: first the transition, then the change.
class BlocObserver
{
public:
    virtual ~BlocObserver() = default;

    virtual void onTransition(const NodeState& current, const NodeEvent& event, const NodeState& next) = 0;
    virtual void onChange(const NodeState& current, const NodeState& next) = 0;

    // The observer of every store created after this call.
    static void install(std::shared_ptr<BlocObserver> observer);
    static std::shared_ptr<BlocObserver> installed();
};
