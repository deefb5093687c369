/*
 * Turns a node event into diagnostic text by visiting the variant with one overload per
 * alternative.
 */
#include "state/NodeEvent.h"

namespace
{
    // An alternative added to NodeEvent without an overload here fails to compile in std::visit.
    struct Describe
    {
        QString operator()(const AddNodeEvent& e) const
        {
            // Node text comes from NodeModel::toString(), which omits the password, so none
            // appears in event text either.
            return QStringLiteral("AddNodeEvent(%1)").arg(nodeListToString(e.nodes));
        }
        QString operator()(const UpdateConnectStatusEvent& e) const
        {
            return QStringLiteral("UpdateConnectStatusEvent(%1)").arg(e.connected ? "true" : "false");
        }
        QString operator()(const UpdateConnectedNodeEvent& e) const
        {
            return QStringLiteral("UpdateConnectedNodeEvent(%1)").arg(e.node.toString());
        }
        QString operator()(const UpdateMenuIndexEvent& e) const
        {
            return QStringLiteral("UpdateMenuIndexEvent(%1)").arg(e.index);
        }
        QString operator()(const UpdateNodeIndexEvent& e) const
        {
            return QStringLiteral("UpdateNodeIndexEvent(%1)").arg(e.index);
        }
        QString operator()(const ChangeLanguageEvent& e) const
        {
            return QStringLiteral("ChangeLanguageEvent(%1)").arg(e.code);
        }
    };
}

QString toString(const NodeEvent& event)
{
    // For example, NodeEvents::showNodeList gives "UpdateMenuIndexEvent(1)".
    return std::visit(Describe{}, event);
}
