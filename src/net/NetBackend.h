#pragma once

#include "net/HttpNetwork.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>

class QObject;

// What the client asks of Qt's network library: JSON over HTTP(S) and a TLS handshake with a node.
// That library and the ones it pulls in (Kerberos, libproxy) cost every start about 1.4 MiB and
// their load time, and a start needs none of it; so they live in a module of their own
// (vantrel-net.so), loaded at the first request.
class NetBackend
{
public:
    virtual ~NetBackend() = default;

    // HttpNetwork::postJson, with limits().
    virtual QCoro::Task<HttpNetwork::Body> postJson(QString url, HttpNetwork::Json data) = 0;
    virtual HttpNetwork::Limits& limits() = 0;

    // Connects to target:port and makes a TLS handshake naming serverName, verified against the
    // system's trust store, or against trustedPem's certificates when it holds any. done(handshake,
    // true) once the connection is encrypted, done(handshake, false) when anything fails; at most
    // once, on the event loop, after this returns. The connection belongs to the returned object
    // (the one done names), a child of parent: deleting it drops the connection, and done is not
    // called after.
    using Done = std::function<void(QObject* handshake, bool encrypted)>;
    virtual QObject* handshake(const QString& target, quint16 port, const QString& serverName,
        const QByteArray& trustedPem, Done done, QObject* parent) = 0;

    // The module's backend, loaded at the first call; nullptr when it cannot be, loadError() says why.
    static NetBackend* get();
    static QString loadError();
};

// The module's one entry point, an extern "C" function of this name.
using VantrelNetBackendEntry = NetBackend* (*)();
inline constexpr const char* vantrelNetBackendEntry = "vantrel_net_backend";
