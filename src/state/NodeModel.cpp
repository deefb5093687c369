/*
 * Gives nodes their diagnostic text and their hash.
 */
#include "state/NodeModel.h"

#include <QStringList>

QString NodeModel::toString() const
{
    return QStringLiteral("NodeModel(ip: %1, host: %2, port: %3, country: %4, city: %5)")
        .arg(ip, host, QString::number(port), country, city);
}

size_t qHash(const NodeModel& node, size_t seed) noexcept
{
    // Covers the same fields as operator==, the password included, so equal nodes hash alike.
    return qHashMulti(seed, node.ip, node.host, node.passwd, node.port, node.country, node.city);
}

QString nodeListToString(const QList<NodeModel>& nodes)
{
    QStringList parts;
    parts.reserve(nodes.size());
    for (const NodeModel& node : nodes) {
        parts << node.toString();
    }
    // An empty list gives "[]"; entries are separated by a comma and a space.
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}
