/*
 * Gives each application flow its own port and finds the flow again by it. The two maps mirror
 * each other, so entries are added and erased in pairs; both lookups refresh lastSeen, which sweep
 * measures idleness by.
 */
#include "Nat.h"

namespace vantrel
{
    std::optional<std::uint16_t> TcpNat::outbound(const TcpFlow& flow, bool opening, std::int64_t now)
    {
        if (const auto it = m_byFlow.find(flow); it != m_byFlow.end()) {
            m_byPort[it->second].lastSeen = now;
            return it->second;
        }
        if (!opening) {
            return std::nullopt;
        }
        // Widened before adding one: ports 0 to 65535 make 65536, too many for 16 bits. A full
        // turn without a free port gives nothing.
        const std::size_t range = std::size_t(m_last - m_first) + 1;
        for (std::size_t tried = 0; tried < range; ++tried) {
            const std::uint16_t port = m_next;
            m_next = m_next == m_last ? m_first : std::uint16_t(m_next + 1);
            if (m_byPort.contains(port)) {
                continue;
            }
            m_byPort.emplace(port, Entry{flow, now, false});
            m_byFlow.emplace(flow, port);
            return port;
        }
        return std::nullopt;
    }

    const TcpFlow* TcpNat::inbound(std::uint16_t port, std::int64_t now)
    {
        const auto it = m_byPort.find(port);
        if (it == m_byPort.end()) {
            return nullptr;
        }
        it->second.lastSeen = now;
        // Points into the table, so it holds only until sweep erases the entry.
        return &it->second.flow;
    }

    void TcpNat::setHeld(std::uint16_t port, bool held)
    {
        if (const auto it = m_byPort.find(port); it != m_byPort.end()) {
            it->second.held = held;
        }
    }

    void TcpNat::sweep(std::int64_t now, std::int64_t idleLimit)
    {
        for (auto it = m_byPort.begin(); it != m_byPort.end();) {
            if (!it->second.held && now - it->second.lastSeen > idleLimit) {
                // Must come first: the key lives in the entry erased next.
                m_byFlow.erase(it->second.flow);
                it = m_byPort.erase(it);
            } else {
                ++it;
            }
        }
    }
}
