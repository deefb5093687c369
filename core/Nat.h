#pragma once

#include "Config.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vantrel
{
    // The clock every NAT and flow time is read from: whole seconds since an arbitrary start that
    // never goes back.
    inline std::int64_t monotonicSeconds()
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    struct Endpoint
    {
        Ip4 address = 0;
        std::uint16_t port = 0;
        bool operator==(const Endpoint&) const = default;
    };

    struct TcpFlow
    {
        Endpoint source; // the application's end, on this machine
        Endpoint destination; // where the application wanted to go
        bool operator==(const TcpFlow&) const = default;
    };

    struct TcpFlowHash
    {
        std::size_t operator()(const TcpFlow& flow) const
        {
            std::uint64_t a = std::uint64_t(flow.source.address) << 32 | flow.destination.address;
            std::uint64_t b = std::uint64_t(flow.source.port) << 16 | flow.destination.port;
            a ^= b * 0x9e3779b97f4a7c15ull;
            a ^= a >> 29;
            return std::size_t(a * 0xbf58476d1ce4e5b9ull);
        }
    };

    // The TCP translation table. Each connection an application opens gets a port of the virtual
    // peer of its own, so the kernel sees virtual-peer:port -> core listener, and the reply path
    // and the accepted socket both find the original flow by that port. Ports are handed out in
    // turn, so one is reused only long after its last connection ended (the kernel may still keep
    // it in TIME_WAIT).
    class TcpNat
    {
    public:
        TcpNat(std::uint16_t firstPort, std::uint16_t lastPort)
            : m_first(firstPort)
            , m_last(lastPort)
            , m_next(firstPort)
        {
        }

        // The virtual port of an application's flow; a new one only for a connection's first
        // segment (a SYN), otherwise nothing.
        std::optional<std::uint16_t> outbound(const TcpFlow& flow, bool opening, std::int64_t now);
        // The flow a virtual port stands for.
        const TcpFlow* inbound(std::uint16_t port, std::int64_t now);
        // A relay holds the port: it is not swept while the relay lives.
        void setHeld(std::uint16_t port, bool held);
        // Forgets flows idle for longer than idleLimit that no relay holds.
        void sweep(std::int64_t now, std::int64_t idleLimit);
        std::size_t size() const { return m_byPort.size(); }

    private:
        struct Entry
        {
            TcpFlow flow;
            std::int64_t lastSeen = 0;
            bool held = false;
        };

        std::uint16_t m_first;
        std::uint16_t m_last;
        std::uint16_t m_next;
        std::unordered_map<TcpFlow, std::uint16_t, TcpFlowHash> m_byFlow;
        std::unordered_map<std::uint16_t, Entry> m_byPort;
    };

    // The table shared by the packet thread, which translates every segment, and the relay thread,
    // which looks up each accepted connection: one lock, held for a lookup at a time.
    class SharedNat
    {
    public:
        SharedNat(std::uint16_t firstPort, std::uint16_t lastPort)
            : m_nat(firstPort, lastPort)
        {
        }

        std::optional<std::uint16_t> outbound(const TcpFlow& flow, bool opening, std::int64_t now)
        {
            const std::lock_guard lock(m_lock);
            return m_nat.outbound(flow, opening, now);
        }
        std::optional<TcpFlow> inbound(std::uint16_t port, std::int64_t now)
        {
            const std::lock_guard lock(m_lock);
            const TcpFlow* flow = m_nat.inbound(port, now);
            return flow ? std::optional(*flow) : std::nullopt;
        }
        void setHeld(std::uint16_t port, bool held)
        {
            const std::lock_guard lock(m_lock);
            m_nat.setHeld(port, held);
        }
        void sweep(std::int64_t now, std::int64_t idleLimit)
        {
            const std::lock_guard lock(m_lock);
            m_nat.sweep(now, idleLimit);
        }

    private:
        std::mutex m_lock;
        TcpNat m_nat;
    };
}
