#pragma once

#include "state/BlocObserver.h"

// Prints every transition and every change of the node store.
class AppBlocObserver final : public BlocObserver
{
public:
    void onTransition(const NodeState& current, const NodeEvent& event, const NodeState& next) override;
    void onChange(const NodeState& current, const NodeState& next) override;
};
