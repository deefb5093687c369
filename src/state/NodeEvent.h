/*
 * Defines the events of the node store as small comparable value types joined in one variant,
 * which NodeBloc::handle() takes apart by type.
 */
#pragma once

#include "state/NodeModel.h"

#include <variant>

// Carries the whole list: handling it replaces the nodes held before and does not append to them.
struct AddNodeEvent
{
    QList<NodeModel> nodes;
    bool operator==(const AddNodeEvent&) const = default;
};

struct UpdateConnectStatusEvent
{
    bool connected;
    bool operator==(const UpdateConnectStatusEvent&) const = default;
};

struct UpdateConnectedNodeEvent
{
    NodeModel node;
    bool operator==(const UpdateConnectedNodeEvent&) const = default;
};

struct UpdateMenuIndexEvent
{
    int index;
    bool operator==(const UpdateMenuIndexEvent&) const = default;
};

struct UpdateNodeIndexEvent
{
    // Not range-checked on the way in; NodeState::selectedNode() yields none for an index outside
    // the list.
    int index;
    bool operator==(const UpdateNodeIndexEvent&) const = default;
};

struct ChangeLanguageEvent
{
    // Also saved to the preferences when handled.
    QString code;
    bool operator==(const ChangeLanguageEvent&) const = default;
};

// Everything a screen or flow can ask of the node store; one handler per alternative.
using NodeEvent = std::variant<AddNodeEvent, UpdateConnectStatusEvent, UpdateConnectedNodeEvent, UpdateMenuIndexEvent,
    UpdateNodeIndexEvent, ChangeLanguageEvent>;

namespace NodeEvents
{
    inline const UpdateConnectStatusEvent connected{true};
    inline const UpdateConnectStatusEvent disconnected{false};
    inline const UpdateMenuIndexEvent showNodeList{1};
}

QString toString(const NodeEvent& event);
