#include "net/LatencyProbe.h"

#include <QRandomGenerator>
#include <QSslSocket>

LatencyProbe::LatencyProbe(QObject* parent)
    : LatencyProbe(Pace{}, std::nullopt, parent)
{
}

LatencyProbe::LatencyProbe(Pace pace, std::optional<QSslConfiguration> tls, QObject* parent)
    : QObject(parent)
    , m_pace(pace)
    , m_tls(std::move(tls))
{
    m_pacer.setSingleShot(true);
    // The gap is a few milliseconds; a coarse timer could halve it.
    m_pacer.setTimerType(Qt::PreciseTimer);
    connect(&m_pacer, &QTimer::timeout, this, &LatencyProbe::startDue);
}

LatencyProbe::~LatencyProbe()
{
    // Sockets are children; only their signals must not reach a half-destroyed probe.
    for (auto it = m_inFlight.cbegin(); it != m_inFlight.cend(); ++it) {
        it.key()->disconnect(this);
    }
}

void LatencyProbe::measure(const QList<NodeModel>& nodes)
{
    const bool wasRunning = running();
    cancel();
    m_nodes = nodes;
    m_next = 0;
    if (m_nodes.isEmpty()) {
        if (wasRunning) {
            Q_EMIT runningChanged(false);
        }
        return;
    }
    if (!wasRunning) {
        Q_EMIT runningChanged(true);
    }
    startDue();
}

void LatencyProbe::cancel()
{
    const bool wasRunning = running();
    ++m_round;
    m_pacer.stop();
    const auto sockets = m_inFlight.keys();
    m_inFlight.clear();
    for (QSslSocket* socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_nodes.clear();
    m_next = 0;
    if (wasRunning) {
        Q_EMIT runningChanged(false);
    }
}

std::chrono::milliseconds LatencyProbe::nextGap() const
{
    const auto jitter = m_pace.jitter.count() > 0
        ? std::chrono::milliseconds(QRandomGenerator::global()->bounded(qint64(m_pace.jitter.count()) + 1))
        : std::chrono::milliseconds(0);
    return m_pace.gap + jitter;
}

void LatencyProbe::startDue()
{
    if (m_pacer.isActive() || m_next >= m_nodes.size() || m_inFlight.size() >= m_pace.maxInFlight) {
        return;
    }
    startOne();
    if (m_next < m_nodes.size()) {
        m_pacer.start(nextGap());
    }
}

void LatencyProbe::startOne()
{
    const int row = int(m_next++);
    const NodeModel& node = m_nodes.at(row);
    if (!m_tls) {
        m_tls = QSslConfiguration::defaultConfiguration();
    }
    auto* socket = new QSslSocket(this);
    socket->setSslConfiguration(*m_tls);
    m_inFlight.insert(socket, Probe{row, Latency::Clock::now()});
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { finish(socket, Latency::Outcome::Measured); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
        [this, socket](QAbstractSocket::SocketError) { finish(socket, Latency::Outcome::Failed); });
    QTimer::singleShot(m_pace.timeout, socket, [this, socket] { finish(socket, Latency::Outcome::Timeout); });
    Q_EMIT started(row);
    // The core connects to the address and names the host in the handshake; so does the test, and
    // no name lookup falls into the figure. Only a node without an address is looked up.
    const QString target = node.ip.isEmpty() ? node.host : node.ip;
    socket->connectToHostEncrypted(target, quint16(node.port), node.host);
}

void LatencyProbe::finish(QSslSocket* socket, Latency::Outcome outcome)
{
    const auto found = m_inFlight.constFind(socket);
    if (found == m_inFlight.cend()) {
        return;
    }
    const Probe probe = *found;
    const auto now = Latency::Clock::now();
    m_inFlight.erase(found);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();

    Latency latency{outcome, 0, now};
    if (outcome == Latency::Outcome::Measured) {
        latency.ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now - probe.start).count());
    }
    const quint64 round = m_round;
    Q_EMIT measured(probe.row, latency);
    // A listener may have dropped this round or begun another.
    if (round != m_round) {
        return;
    }
    if (!running()) {
        m_nodes.clear();
        m_next = 0;
        Q_EMIT runningChanged(false);
        Q_EMIT finished();
        return;
    }
    startDue();
}
