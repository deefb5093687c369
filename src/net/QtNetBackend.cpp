// The network module: Qt's network library behind NetBackend. Loaded by the client at its first
// request; tests that exercise HttpNetwork itself link HttpNetwork directly.
#include "net/NetBackend.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace
{
    class SslHandshake final : public QObject
    {
    public:
        SslHandshake(const QByteArray& trustedPem, NetBackend::Done done, QObject* parent)
            : QObject(parent)
            , m_socket(new QSslSocket(this))
            , m_done(std::move(done))
        {
            // Read at the first handshake: loading the TLS library and parsing the system's trust
            // store is left to a list that is measured.
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            if (!trustedPem.isEmpty()) {
                tls.setCaCertificates(QSslCertificate::fromData(trustedPem, QSsl::Pem));
            }
            m_socket->setSslConfiguration(tls);
            connect(m_socket, &QSslSocket::encrypted, this, [this] { report(true); });
            connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { report(false); });
        }

        ~SslHandshake() override
        {
            // Nothing is reported once the owner lets go.
            m_socket->disconnect(this);
            m_socket->abort();
        }

        void start(const QString& target, quint16 port, const QString& serverName)
        {
            m_starting = true;
            m_socket->connectToHostEncrypted(target, port, serverName);
            m_starting = false;
        }

    private:
        void report(bool ok)
        {
            // A failure found at once (a malformed address) reaches the owner after it holds the
            // object, not from inside the call that makes it.
            if (m_starting) {
                QMetaObject::invokeMethod(this, [this, ok] { report(ok); }, Qt::QueuedConnection);
                return;
            }
            if (auto done = std::exchange(m_done, nullptr)) {
                done(this, ok);
            }
        }

        QSslSocket* m_socket;
        NetBackend::Done m_done;
        bool m_starting = false;
    };

    class QtNetBackend final : public NetBackend
    {
    public:
        QCoro::Task<HttpNetwork::Body> postJson(QString url, HttpNetwork::Json data) override
        {
            return HttpNetwork::postJson(std::move(url), std::move(data));
        }

        HttpNetwork::Limits& limits() override { return HttpNetwork::limits(); }

        QObject* handshake(const QString& target, quint16 port, const QString& serverName, const QByteArray& trustedPem,
            Done done, QObject* parent) override
        {
            auto* handshake = new SslHandshake(trustedPem, std::move(done), parent);
            handshake->start(target, port, serverName);
            return handshake;
        }
    };
}

extern "C" Q_DECL_EXPORT NetBackend* vantrel_net_backend()
{
    static QtNetBackend backend;
    return &backend;
}
