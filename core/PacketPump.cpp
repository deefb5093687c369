#include "PacketPump.h"

#include "Packet.h"
#include "UdpRelay.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace vantrel
{
    PacketPump::PacketPump(asio::io_context& relays, int tunFd, const Config& config, SharedNat& nat)
        : m_relays(relays)
        , m_fd(tunFd)
        , m_nat(nat)
        , m_tunAddress(config.tunAddress)
        , m_virtualPeer(config.tunAddress + 1)
        , m_tunNetwork(*Cidr::parse(formatIp4(config.tunAddress) + "/" + std::to_string(config.tunPrefix)))
    {
    }

    PacketPump::~PacketPump()
    {
        stop();
        if (m_wake >= 0) {
            close(m_wake);
        }
    }

    std::string PacketPump::start(std::uint16_t listenerPort, UdpRelay& udp, std::function<void(std::string)> failed)
    {
        m_listenerPort = listenerPort;
        m_udp = &udp;
        m_failed = std::move(failed);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0) {
            return std::string("eventfd: ") + std::strerror(errno);
        }
        // The termination signals belong to the relays' loop, never to this thread.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            return std::string("cannot start the packet thread: ") + error.what();
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return {};
    }

    void PacketPump::stop()
    {
        if (!m_thread.joinable()) {
            return;
        }
        m_stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(m_wake, &one, sizeof one);
        m_thread.join();
        m_stopped = true;
    }

    void PacketPump::run()
    {
        pollfd watched[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        std::optional<std::chrono::steady_clock::time_point> drainUntil;
        for (;;) {
            // Live traffic would keep the device from ever running empty: the drain that lets the
            // closing resets out is bounded, so the stop is quick whatever the connections do.
            if (m_stopping) {
                const auto now = std::chrono::steady_clock::now();
                if (!drainUntil) {
                    drainUntil = now + std::chrono::milliseconds(30);
                } else if (now > *drainUntil) {
                    return;
                }
            }
            const ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (got > 0) {
                m_now = monotonicSeconds();
                handle(m_buffer.data(), std::size_t(got));
                continue;
            }
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                // The device is gone (deleted, or broken): nothing more can be carried, and the
                // run must say so instead of going on as if the traffic flowed.
                if (!m_stopping) {
                    asio::post(m_relays, [failed = m_failed, line = std::string("tun: ") + std::strerror(errno)] {
                        failed(line);
                    });
                }
                return;
            }
            // Only once the device is empty: the resets of the connections closed at the stop
            // still reach their applications.
            if (m_stopping) {
                return;
            }
            poll(watched, 2, -1);
        }
    }

    void PacketPump::write(const std::uint8_t* data, std::size_t size)
    {
        // After the stop, from a relay's late handler: the device may be closed already. The pump's
        // own thread still writes while it drains, so that resets reach their applications.
        if (m_stopped) {
            return;
        }
        [[maybe_unused]] const ssize_t ignored = ::write(m_fd, data, size);
    }

    void PacketPump::handle(std::uint8_t* data, std::size_t size)
    {
        packet::Parsed p;
        if (!packet::parse(data, size, p)) {
            return;
        }
        if (p.protocol == packet::udp) {
            if (m_tunNetwork.contains(p.destination)) {
                return;
            }
            // A sender faster than the relays fill memory no more than a congested link would hold:
            // past the limit, datagrams are dropped as such a link drops them.
            if (m_udpWaiting.load(std::memory_order_relaxed) >= udpWaitingLimit) {
                return;
            }
            m_udpWaiting.fetch_add(1, std::memory_order_relaxed);
            asio::post(m_relays, [this, datagram = std::vector<std::uint8_t>(data, data + p.length)] {
                m_udpWaiting.fetch_sub(1, std::memory_order_relaxed);
                packet::Parsed parsed;
                if (packet::parse(datagram.data(), datagram.size(), parsed)) {
                    m_udp->fromTun(datagram.data(), parsed);
                }
            });
            return;
        }
        // The listener's side of a carried connection: back to the application.
        if (p.source == m_tunAddress && p.sourcePort == m_listenerPort && p.destination == m_virtualPeer) {
            const auto flow = m_nat.inbound(p.destinationPort, m_now);
            if (!flow) {
                return;
            }
            packet::rewrite(
                data, p, flow->destination.address, flow->destination.port, flow->source.address, flow->source.port);
            return write(data, p.length);
        }
        if (m_tunNetwork.contains(p.destination)) {
            return;
        }
        const bool opening = (p.tcpFlags & (packet::tcpSyn | packet::tcpAck)) == packet::tcpSyn;
        const TcpFlow flow{{p.source, p.sourcePort}, {p.destination, p.destinationPort}};
        const auto port = m_nat.outbound(flow, opening, m_now);
        if (!port) {
            return;
        }
        packet::rewrite(data, p, m_virtualPeer, *port, m_tunAddress, m_listenerPort);
        write(data, p.length);
    }
}
