// Latency of a 200-node list: every node on a loopback TLS server with a set handshake delay,
// measured by the client's own probe at its own pace. Prints "name value unit" lines; bench/nodelist
// runs it and reports.
#include "fixtures/TestCa.h"
#include "fixtures/TestHttpServer.h"
#include "net/LatencyProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
    const QString hostName = QStringLiteral("node.bench");

    // The servers answer on a thread of their own, so their work never delays the probe's loop and
    // the figures show the probe alone.
    class Servers final : public QThread
    {
    public:
        Servers(TestCa ca, QList<int> delays)
            : m_ca(std::move(ca))
            , m_delays(std::move(delays))
        {
        }

        QString address(int server) const { return QStringLiteral("127.0.1.%1").arg(server + 1); }

        // False, with the reason printed, when a server could not listen.
        bool start()
        {
            QThread::start();
            m_ready.acquire();
            return m_error.isEmpty();
        }

        ~Servers() override
        {
            quit();
            wait();
        }

    protected:
        void run() override
        {
            std::vector<std::unique_ptr<TestHttpServer>> servers;
            for (int i = 0; i < m_delays.size(); ++i) {
                auto server = std::make_unique<TestHttpServer>(
                    QHostAddress(address(i)), 443, TestHttpServer::Tls{m_ca.certFile, m_ca.keyFile});
                server->setTlsHandshakeDelayMs(m_delays.at(i));
                if (!server->listen()) {
                    m_error = server->errorString();
                    std::fprintf(stderr, "%s\n", qPrintable(m_error));
                    break;
                }
                servers.push_back(std::move(server));
            }
            m_ready.release();
            if (m_error.isEmpty()) {
                exec();
            }
        }

    private:
        TestCa m_ca;
        QList<int> m_delays;
        QString m_error;
        QSemaphore m_ready;
    };

    void say(const char* name, double value, const char* unit)
    {
        std::printf("%s %.3f %s\n", name, value, unit);
        std::fflush(stdout);
    }
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 200;

    QTemporaryDir certificates;
    const std::optional<TestCa> ca = TestCa::create(certificates.path(), QStringLiteral("127.0.0.1"), hostName);
    if (!ca) {
        return 1;
    }
    // Twenty servers, 10 ms to 200 ms, each serving every twentieth node.
    QList<int> delays;
    for (int i = 1; i <= 20; ++i) {
        delays << i * 10;
    }
    Servers servers(*ca, delays);
    if (!servers.start()) {
        return 1;
    }

    QList<NodeModel> nodes;
    for (int i = 0; i < count; ++i) {
        nodes << NodeModel{
            servers.address(i % 20), hostName, QString(), 443, QStringLiteral("bench"), QString::number(i)};
    }
    QFile caFile(ca->caCertFile);
    if (!caFile.open(QIODevice::ReadOnly)) {
        return 1;
    }
    // The client's own pace: eight at a time, a jittered gap between starts.
    LatencyProbe probe(LatencyProbe::Pace{}, caFile.readAll());
    std::vector<double> errors;
    int notMeasured = 0;
    int most = 0;
    QObject::connect(&probe, &LatencyProbe::started, &probe, [&](int) { most = std::max(most, probe.inFlight()); });
    QObject::connect(&probe, &LatencyProbe::measured, &probe, [&](int row, const Latency& latency) {
        if (latency.outcome != Latency::Outcome::Measured) {
            ++notMeasured;
            return;
        }
        errors.push_back(double(latency.ms - delays.at(row % 20)));
    });
    QElapsedTimer clock;
    QObject::connect(&probe, &LatencyProbe::finished, &app, [&] {
        const double roundMs = double(clock.nsecsElapsed()) / 1e6;
        std::sort(errors.begin(), errors.end());
        const auto within = std::count_if(errors.begin(), errors.end(), [](double e) { return e >= 0 && e <= 5; });
        say("latency-nodes", count, "");
        say("latency-round-ms", roundMs, "ms");
        say("latency-most-in-flight", most, "");
        say("latency-not-measured", notMeasured, "");
        say("latency-within-5ms", double(within), "");
        say("latency-error-median-ms", errors.empty() ? -1 : errors.at(errors.size() / 2), "ms");
        say("latency-error-p95-ms",
            errors.empty() ? -1 : errors.at(std::min(errors.size() - 1, errors.size() * 95 / 100)), "ms");
        say("latency-error-max-ms", errors.empty() ? -1 : errors.back(), "ms");
        say("latency-error-min-ms", errors.empty() ? -1 : errors.front(), "ms");
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(1); });
    clock.start();
    probe.measure(nodes);
    return QCoreApplication::exec();
}
