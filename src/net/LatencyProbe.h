#pragma once

#include "state/NodeModel.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>

// What one node's test found: the time for a TCP connection plus the TLS handshake, or why there is
// no time. When it was measured, on the monotonic clock, so the list can say how old it is.
struct Latency
{
    enum class Outcome
    {
        Measured,
        Timeout,
        Failed,
    };
    using Clock = std::chrono::steady_clock;

    Outcome outcome = Outcome::Failed;
    int ms = 0;
    Clock::time_point at{};

    bool operator==(const Latency&) const = default;
};

// Measures nodes the way the core reaches them: a TCP connection to the node's address and a TLS
// handshake with its host name as SNI, verified like the core verifies it. A few at a time, with a
// little jitter between starts, so a long list trips no router's flood protection.
class LatencyProbe final : public QObject
{
    Q_OBJECT

public:
    struct Pace
    {
        int maxInFlight = 8;
        std::chrono::milliseconds timeout{5000};
        // Between two starts: at least gap, plus up to jitter at random.
        std::chrono::milliseconds gap{5};
        std::chrono::milliseconds jitter{20};
    };

    // With the system's trust store, read at the first measurement: reading it loads the TLS
    // library and parses every certificate, which a list never measured need not pay for.
    explicit LatencyProbe(QObject* parent = nullptr);
    LatencyProbe(Pace pace, QByteArray trustedPem, QObject* parent = nullptr);
    ~LatencyProbe() override;

    // Tests trust their own authority here (PEM) and wait less; the client keeps the system's
    // trust store and the defaults.
    void setTrustedCertificates(const QByteArray& pem) { m_trustedPem = pem; }
    void setPace(const Pace& pace) { m_pace = pace; }

    // Starts a round over the nodes, rows in list order; a running round is dropped first.
    void measure(const QList<NodeModel>& nodes);
    // Drops the running round: its open handshakes are aborted and report nothing.
    void cancel();

    bool running() const { return m_next < m_nodes.size() || !m_inFlight.isEmpty(); }
    int inFlight() const { return int(m_inFlight.size()); }

Q_SIGNALS:
    void started(int row);
    void measured(int row, const Latency& latency);
    // The round's last node has reported; not after a cancel.
    void finished();
    void runningChanged(bool running);

private:
    Q_DISABLE_COPY_MOVE(LatencyProbe)

    struct Probe
    {
        int row = 0;
        Latency::Clock::time_point start;
    };

    void startDue();
    void startOne();
    void finish(QObject* handshake, Latency::Outcome outcome);
    std::chrono::milliseconds nextGap() const;

    Pace m_pace;
    // Empty: the system's trust store.
    QByteArray m_trustedPem;
    QList<NodeModel> m_nodes;
    qsizetype m_next = 0;
    quint64 m_round = 0;
    // Each handshake under way (NetBackend::handshake's object).
    QHash<QObject*, Probe> m_inFlight;
    // Runs between two starts; a start waits for it and for a free slot.
    QTimer m_pacer;
};
