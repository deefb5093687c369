#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>

// One proxy server.
struct NodeModel
{
    QString ip;
    QString host;
    QString passwd;
    int port = 0;
    QString country;
    QString city;

    bool operator==(const NodeModel&) const = default;

    // "country-city", as the connected node is named to the user.
    QString place() const { return country + QLatin1Char('-') + city; }

    // Text form for diagnostics; the node's password is left out so that it never reaches a log.
    QString toString() const;
};

size_t qHash(const NodeModel& node, size_t seed = 0) noexcept;

QString nodeListToString(const QList<NodeModel>& nodes);
