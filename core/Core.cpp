#include "Core.h"

#include <chrono>
#include <csignal>
#include <cstdio>

namespace vantrel
{
    Core::Core(asio::io_context& io, const Config& config, Ip4 nodeIp)
        : m_io(io)
        , m_config(config)
        , m_nodeIp(nodeIp)
        , m_signals(io, SIGTERM, SIGINT, SIGHUP)
        , m_timer(io)
        , m_dialer(io, config, nodeIp)
    {
    }

    Core::~Core()
    {
        tearDown();
    }

    void Core::start()
    {
        m_signals.async_wait([this](std::error_code ec, int number) {
            if (!ec) {
                onSignal(number);
            }
        });
        // A stale host route of an earlier run could point the handshake the wrong way.
        m_routes.removeLeftovers();
        m_probe.emplace(m_io, m_dialer.tls());
        m_dialer.connectNode(*m_probe, [this](std::string error) {
            m_probe->close();
            if (m_signal) {
                return;
            }
            if (!error.empty()) {
                return fail(error);
            }
            setUp();
        });
    }

    void Core::setUp()
    {
        const std::string direct = m_routes.directInterface();
        m_dialer.setDirectInterface(direct);
        if (std::string error = m_routes.pinNode(m_nodeIp); !error.empty()) {
            return fail(error);
        }
        if (std::string error = m_tun.open(); !error.empty()) {
            return fail(error);
        }
        if (std::string error = m_routes.routeThrough(m_tun.index(), m_config); !error.empty()) {
            return fail(error);
        }
        m_pump = std::make_unique<PacketPump>(m_io, m_tun.fd(), m_config, m_nat);
        m_tcp = std::make_unique<TcpRelay>(m_io, m_dialer, m_nat);
        if (std::string error = m_tcp->listen(m_config.tunAddress, m_pump->virtualPeer()); !error.empty()) {
            return fail(error);
        }
        m_udp = std::make_unique<UdpRelay>(m_io, m_dialer, *m_pump);
        const auto pumpFailed = [this](const std::string& error) {
            if (!m_down) {
                fail(error);
            }
        };
        if (std::string error = m_pump->start(m_tcp->port(), *m_udp, pumpFailed); !error.empty()) {
            return fail(error);
        }
        housekeeping();
        std::printf("vantrel: running; %s carries the traffic to %s over trojan/TLS%s\n", m_tun.name().c_str(),
            m_dialer.nodeName().c_str(), direct.empty() ? "" : (", direct traffic leaves by " + direct).c_str());
        std::fflush(stdout);
    }

    void Core::fail(const std::string& line)
    {
        std::fprintf(stderr, "vantrel: %s\n", line.c_str());
        m_exitCode = 1;
        tearDown();
    }

    void Core::onSignal(int number)
    {
        m_signal = number;
        if (m_probe) {
            m_probe->close();
        }
        tearDown();
    }

    // Connections first, then routes, then the interface.
    void Core::tearDown()
    {
        if (m_down) {
            return;
        }
        m_down = true;
        m_timer.cancel();
        m_signals.cancel();
        if (m_tcp) {
            m_tcp->closeAll();
        }
        if (m_udp) {
            m_udp->closeAll();
        }
        if (m_pump) {
            m_pump->stop();
        }
        m_routes.removeAll();
        m_tun.close();
        // The closed operations' handlers are queued already: they run, then the loop stops.
        asio::post(m_io, [this] { m_io.stop(); });
    }

    void Core::housekeeping()
    {
        m_timer.expires_after(std::chrono::seconds(5));
        m_timer.async_wait([this](std::error_code ec) {
            if (ec || m_down) {
                return;
            }
            const auto now = monotonicSeconds();
            m_nat.sweep(now, 120);
            m_udp->sweep(now);
            housekeeping();
        });
    }
}
