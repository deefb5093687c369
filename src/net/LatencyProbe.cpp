#include "net/LatencyProbe.h"

#include "net/NetBackend.h"

#include <QRandomGenerator>

LatencyProbe::LatencyProbe(QObject* parent)
    : LatencyProbe(Pace{}, QByteArray(), parent)
{
}

LatencyProbe::LatencyProbe(Pace pace, QByteArray trustedPem, QObject* parent)
    : QObject(parent)
    , m_pace(pace)
    , m_trustedPem(std::move(trustedPem))
{
    m_pacer.setSingleShot(true);
    // The gap is a few milliseconds; a coarse timer could halve it.
    m_pacer.setTimerType(Qt::PreciseTimer);
    connect(&m_pacer, &QTimer::timeout, this, &LatencyProbe::startDue);
}

LatencyProbe::~LatencyProbe()
{
    // Handshakes are children: deleting them here, while the probe is whole, drops their
    // connections and their reports.
    const auto handshakes = m_inFlight.keys();
    m_inFlight.clear();
    qDeleteAll(handshakes);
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
    const auto handshakes = m_inFlight.keys();
    m_inFlight.clear();
    // Not from inside a report of one of them: deleted on the loop's next turn, and meanwhile
    // anything they report is no longer awaited.
    for (QObject* handshake : handshakes) {
        handshake->deleteLater();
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
    NetBackend* backend = NetBackend::get();
    if (!backend) {
        // Without the network module no node can be reached: each fails, on the loop's next turn.
        auto* missing = new QObject(this);
        m_inFlight.insert(missing, Probe{row, Latency::Clock::now()});
        QTimer::singleShot(0, missing, [this, missing] { finish(missing, Latency::Outcome::Failed); });
        Q_EMIT started(row);
        return;
    }
    // The core connects to the address and names the host in the handshake; so does the test, and
    // no name lookup falls into the figure. Only a node without an address is looked up.
    const QString target = node.ip.isEmpty() ? node.host : node.ip;
    const auto start = Latency::Clock::now();
    QObject* handshake = backend->handshake(target, quint16(node.port), node.host, m_trustedPem,
        [this](QObject* handshake, bool encrypted) {
            finish(handshake, encrypted ? Latency::Outcome::Measured : Latency::Outcome::Failed);
        },
        this);
    m_inFlight.insert(handshake, Probe{row, start});
    QTimer::singleShot(m_pace.timeout, handshake, [this, handshake] { finish(handshake, Latency::Outcome::Timeout); });
    Q_EMIT started(row);
}

void LatencyProbe::finish(QObject* handshake, Latency::Outcome outcome)
{
    const auto found = m_inFlight.constFind(handshake);
    if (found == m_inFlight.cend()) {
        return;
    }
    const Probe probe = *found;
    const auto now = Latency::Clock::now();
    m_inFlight.erase(found);
    // Often called from its own report: deleted on the loop's next turn, which drops the connection.
    handshake->deleteLater();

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
