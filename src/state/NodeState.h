#pragma once

#include "state/NodeModel.h"

#include <optional>

// What the screens and flows share: the node list, the selections, the connection and the language.
struct NodeState
{
    QList<NodeModel> nodeModel;
    int menuIndex = 0;
    int nodeIndex = 0;
    bool connectStatus = false;
    NodeModel connectedNode;
    QString local = QStringLiteral("zh");

    bool operator==(const NodeState&) const = default;

    NodeState copyWith(std::optional<QList<NodeModel>> nodeModel = std::nullopt,
        std::optional<int> menuIndex = std::nullopt, std::optional<int> nodeIndex = std::nullopt,
        std::optional<QString> local = std::nullopt, std::optional<bool> connectStatus = std::nullopt,
        std::optional<NodeModel> connectedNode = std::nullopt) const;

    // The node at nodeIndex; none when the index lies outside the list.
    std::optional<NodeModel> selectedNode() const;

    QString toString() const;
};

size_t qHash(const NodeState& state, size_t seed = 0) noexcept;
