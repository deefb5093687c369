/*
 * Derives changed copies of the shared state, looks up the selected node, and gives the state its
 * text and hash.
 */
#include "state/NodeState.h"

NodeState NodeState::copyWith(std::optional<QList<NodeModel>> nodeModel, std::optional<int> menuIndex,
    std::optional<int> nodeIndex, std::optional<QString> local, std::optional<bool> connectStatus,
    std::optional<NodeModel> connectedNode) const
{
    // Starts from a full copy, so an argument left out keeps its field. An argument that is
    // present overwrites even with an empty or zero value: menuIndex 0 selects 0.
    NodeState next = *this;
    if (nodeModel) {
        next.nodeModel = std::move(*nodeModel);
    }
    if (menuIndex) {
        next.menuIndex = *menuIndex;
    }
    if (nodeIndex) {
        next.nodeIndex = *nodeIndex;
    }
    if (local) {
        next.local = std::move(*local);
    }
    if (connectStatus) {
        next.connectStatus = *connectStatus;
    }
    if (connectedNode) {
        next.connectedNode = std::move(*connectedNode);
    }
    return next;
}

std::optional<NodeModel> NodeState::selectedNode() const
{
    // With three nodes, indexes 0 to 2 are valid and 3 gives none; an empty list gives none even
    // for the default index 0.
    if (nodeIndex < 0 || nodeIndex >= nodeModel.size()) {
        return std::nullopt;
    }
    return nodeModel.at(nodeIndex);
}

QString NodeState::toString() const
{
    return QStringLiteral("NodeState(nodeModel: %1, menuIndex: %2, nodeIndex: %3, connectStatus: %4, "
                          "connectedNode: %5, local: %6)")
        .arg(nodeListToString(nodeModel), QString::number(menuIndex), QString::number(nodeIndex),
            connectStatus ? QStringLiteral("true") : QStringLiteral("false"), connectedNode.toString(), local);
}

size_t qHash(const NodeState& state, size_t seed) noexcept
{
    // The list is folded into one value first, in order, so the same nodes in another order
    // normally hash differently.
    size_t listHash = qHashRange(state.nodeModel.cbegin(), state.nodeModel.cend(), seed);
    return qHashMulti(
        seed, listHash, state.menuIndex, state.nodeIndex, state.connectStatus, state.connectedNode, state.local);
}
