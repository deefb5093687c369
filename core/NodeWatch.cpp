/*
 * Turns connection outcomes into a lost or working state for the node and passes each change to
 * the Dialer. While the node is lost, a timer and a probe take turns until a connection succeeds.
 * After stop no new probe starts and outcomes change nothing.
 */
#include "NodeWatch.h"

#include <algorithm>
#include <cstdio>

namespace vantrel
{
    namespace
    {
        constexpr std::chrono::seconds longestBackoff{15};
    }

    NodeWatch::NodeWatch(asio::io_context& io, Dialer& dialer)
        : m_io(io)
        , m_dialer(dialer)
        , m_timer(io)
    {
    }

    void NodeWatch::succeeded(TimePoint opened)
    {
        // Connections can finish out of order, so an older one must not move the time back.
        m_answeredAt = std::max(m_answeredAt, opened);
        m_backoff = std::chrono::seconds(1);
        if (!m_lost || m_stopped) {
            return;
        }
        m_lost = false;
        m_dialer.setNodeLost(false);
        m_timer.cancel();
        std::printf("vantrel: node back: %s\n", m_dialer.nodeName().c_str());
        std::fflush(stdout);
    }

    void NodeWatch::failed(std::error_code why, TimePoint opened)
    {
        if (m_lost || m_stopped || opened < m_answeredAt) {
            return;
        }
        // Said before the shorter limit applies: the line names the limit the connection had.
        std::printf("vantrel: node lost: %s; reconnecting\n", m_dialer.describe(why).c_str());
        m_lost = true;
        m_dialer.setNodeLost(true);
        std::fflush(stdout);
        schedule(m_backoff);
    }

    void NodeWatch::tryNow()
    {
        m_backoff = std::chrono::seconds(1);
        if (m_lost && !m_stopped) {
            schedule(std::chrono::seconds(0));
        }
    }

    void NodeWatch::stop()
    {
        m_stopped = true;
        m_timer.cancel();
        if (m_probe) {
            m_probe->close();
        }
    }

    void NodeWatch::schedule(std::chrono::seconds delay)
    {
        // Setting the expiry cancels a pending wait, whose handler then gets an error and does
        // nothing; tryNow thus replaces the back-off.
        m_timer.expires_after(delay);
        m_timer.async_wait([this](std::error_code ec) {
            if (!ec && !m_stopped) {
                probe();
            }
        });
    }

    void NodeWatch::probe()
    {
        // The probe under way sets the next wait itself when it fails.
        if (m_probing) {
            return;
        }
        m_probing = true;
        m_probe.emplace(m_io, m_dialer.tls());
        const TimePoint opened = std::chrono::steady_clock::now();
        m_dialer.connectNode(*m_probe, [this, opened](std::error_code error) {
            m_probing = false;
            m_probe->close();
            if (m_stopped) {
                return;
            }
            if (!error) {
                return succeeded(opened);
            }
            // Waits run 1, 2, 4, 8, then 15, as 16 is capped.
            m_backoff = std::min(m_backoff * 2, longestBackoff);
            // Another connection may have succeeded during the probe.
            if (m_lost) {
                schedule(m_backoff);
            }
        });
    }
}
