// What a refused answer costs in memory: a server streams a chunked answer with no length, far
// over the size limit, as fast as loopback takes it; a child process fetches it and reports its
// peak memory, which must stay close to the peak for an answer at the limit.

#include "fixtures/TestCa.h"

#include <QEventLoop>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

namespace
{
    const QHostAddress kAddress(QStringLiteral("127.0.0.13"));
    constexpr qint64 kMiB = 1024 * 1024;
    // Both sizes the cases ask for are whole multiples of this: 4 MiB is 64 chunks and 256 MiB is
    // 4096. The countdown in pump() therefore lands on exactly 0; a size that was no multiple
    // would be rounded up to the next chunk.
    constexpr qint64 kChunk = 64 * 1024;

    // Answers every request with a chunked body of the given size, made up as it is sent so the
    // server holds no more than its write buffer.
    class ChunkedStream final : public QObject
    {
    public:
        ChunkedStream(QTcpSocket* socket, qint64 size)
            : m_socket(socket)
            , m_left(size)
        {
            // A pending connection belongs to its server. Taking it over ties the socket to this
            // object, so the deleteLater on disconnect frees both.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, &ChunkedStream::onRequest);
            connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        }

    private:
        void onRequest()
        {
            // The request may come in several pieces, so they are gathered until the blank line
            // that ends the headers. Whatever arrives after the answer has begun is read and
            // ignored.
            m_request += m_socket->readAll();
            if (m_started || !m_request.contains("\r\n\r\n")) {
                return;
            }
            m_started = true;
            m_socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                            "Connection: close\r\n\r\n");
            // Each drained write calls pump() again, which keeps the stream going without a timer.
            // Over TLS the encrypted side drains separately and needs its own signal.
            connect(m_socket, &QTcpSocket::bytesWritten, this, &ChunkedStream::pump);
            if (auto* ssl = qobject_cast<QSslSocket*>(m_socket)) {
                connect(ssl, &QSslSocket::encryptedBytesWritten, this, &ChunkedStream::pump);
            }
            pump();
        }

        // Over TLS, bytes wait in two places: as plain text not yet encrypted and as encrypted
        // data not yet on the socket. Counting just the first would let the second grow unchecked.
        qint64 unsent() const
        {
            const auto* ssl = qobject_cast<const QSslSocket*>(m_socket);
            return m_socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
        }

        void pump()
        {
            // One chunk on the wire is its length in hex, the data and a line end: 65536 bytes go
            // out as "10000", CRLF, the data, CRLF.
            static const QByteArray chunk = QByteArray::number(kChunk, 16) + "\r\n" + QByteArray(kChunk, 'a') + "\r\n";
            while (m_left > 0 && unsent() < kMiB) {
                m_socket->write(chunk);
                m_left -= kChunk;
            }
            // The writes below and those still draining call pump() again with nothing left, so
            // m_ended keeps the closing chunk from going out twice. disconnectFromHost() sends
            // what is still queued before it closes.
            if (m_left <= 0 && !m_ended) {
                m_ended = true;
                m_socket->write("0\r\n\r\n");
                m_socket->disconnectFromHost();
            }
        }

        QTcpSocket* m_socket;
        qint64 m_left;
        QByteArray m_request;
        bool m_started = false;
        bool m_ended = false;
    };

    struct ProbeResult
    {
        QByteArray outcome; // "accepted <n>" or "refused <why>"
        qint64 peakKib = -1;
    };
}

class TestHttpBodyMemory : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::optional<TestCa> m_ca;

    // Serves one chunked answer of size bytes and runs the probe against it.
    ProbeResult fetch(bool tls, qint64 size)
    {
        // Declared first and so destroyed last: the server outlives the probe and the event loop
        // below.
        std::unique_ptr<QTcpServer> server;
        if (tls) {
            auto sslServer = std::make_unique<QSslServer>();
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            QFile cert(m_ca->certFile);
            QFile key(m_ca->keyFile);
            if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
                return {};
            }
            config.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
            config.setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
            // Would take the client into HTTP/2 if it offered that.
            config.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2, QByteArrayLiteral("http/1.1")});
            sslServer->setSslConfiguration(config);
            server = std::move(sslServer);
        } else {
            server = std::make_unique<QTcpServer>();
        }
        const qint64 answerSize = size;
        // Connected before listen(), so no connection can be missed. With QSslServer the signal
        // comes once the handshake is done, so the stream gets a socket ready for plain reads and
        // writes.
        QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, server.get(), [&] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                new ChunkedStream(socket, answerSize);
            }
        });
        if (!server->listen(kAddress, 443)) {
            qWarning("listen: %s", qPrintable(server->errorString()));
            return {};
        }

        QProcess probe;
        // Standard error goes straight to the test log; standard output stays separate because its
        // lines are parsed below.
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{QStringLiteral("%1://%2:443/list").arg(tls ? "https" : "http", kAddress.toString())};
        if (tls) {
            args << m_ca->caCertFile;
        }
        probe.start(QString::fromLocal8Bit(qgetenv("VANTREL_HTTPFETCH_PROBE")), args);
        if (!probe.waitForStarted()) {
            qWarning("probe: %s", qPrintable(probe.errorString()));
            return {};
        }
        // The server runs on this event loop while the probe works.
        QEventLoop loop;
        QObject::connect(&probe, &QProcess::finished, &loop, &QEventLoop::quit);
        // A stuck probe ends here after 2 minutes, well before its own 5 minute receive limit. The
        // state check below tells this from a normal exit.
        QTimer::singleShot(std::chrono::minutes(2), &loop, &QEventLoop::quit);
        loop.exec();
        if (probe.state() != QProcess::NotRunning) {
            probe.kill();
            probe.waitForFinished();
            return {"probe did not finish", -1};
        }
        // value() gives an empty array for a missing line, so a probe that died early leaves an
        // empty outcome and a peak of -1, which the case then fails on.
        const QList<QByteArray> lines = probe.readAllStandardOutput().split('\n');
        ProbeResult result;
        result.outcome = lines.value(0);
        if (lines.value(1).startsWith("peak-kib ")) {
            result.peakKib = lines.value(1).mid(9).toLongLong();
        }
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("peak memory under AddressSanitizer (shadow memory, quarantine) says nothing of the client's");
#endif
        QVERIFY(m_dir.isValid());
        m_ca = TestCa::create(m_dir.path(), kAddress.toString());
        QVERIFY(m_ca);
        QVERIFY(!qEnvironmentVariableIsEmpty("VANTREL_HTTPFETCH_PROBE"));
    }

    void refusedAnswerCostsNoMoreThanAccepted_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }

    void refusedAnswerCostsNoMoreThanAccepted()
    {
        QFETCH(bool, tls);

        // The baseline is an answer exactly at the limit, reported as "accepted 4194304". Each
        // fetch starts a new process because the peak figure of a process does not fall again.
        const ProbeResult accepted = fetch(tls, 4 * kMiB);
        QVERIFY2(accepted.outcome == "accepted " + QByteArray::number(4 * kMiB), accepted.outcome);
        QVERIFY(accepted.peakKib > 0);
        const ProbeResult refused = fetch(tls, 256 * kMiB);
        QVERIFY2(refused.outcome.startsWith("refused ") && refused.outcome.contains("large"), refused.outcome);
        QVERIFY(refused.peakKib > 0);
        qInfo("peak memory: %lld KiB accepting 4 MiB, %lld KiB refusing 256 MiB", accepted.peakKib, refused.peakKib);
        // The figures are in KiB, so the margin is 16 MiB. A client that held the whole 256 MiB
        // before refusing would miss it by far, while buffers and allocator noise fit in.
        QVERIFY2(refused.peakKib - accepted.peakKib < 16 * 1024,
            qPrintable(QStringLiteral("refusing cost %1 KiB more at peak").arg(refused.peakKib - accepted.peakKib)));
    }
};

QTEST_GUILESS_MAIN(TestHttpBodyMemory)
#include "tst_httpbodymemory.moc"
