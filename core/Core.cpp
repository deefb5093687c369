#include "Core.h"

#include "Trojan.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <malloc.h>

namespace vantrel
{
    Core::Core(asio::io_context& io, const Config& config, Ip4 nodeIp)
        : m_io(io)
        , m_config(config)
        , m_nodeIp(nodeIp)
        , m_signals(io, SIGTERM, SIGINT, SIGHUP)
        , m_timer(io)
        , m_settle(io)
        , m_dialer(io, config, nodeIp)
        , m_watch(io, m_dialer)
        , m_routes(Routes::create())
    {
        m_dialer.setObserver([this](std::error_code error, NodeWatch::TimePoint opened) {
            if (m_down || !m_running) {
                return; // the start's own handshake says what failed, in its one line
            }
            error ? m_watch.failed(error, opened) : m_watch.succeeded(opened);
        });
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
        // Routes an earlier core left behind point nowhere now. Its block, if one stands (a core
        // stopping for a switch, or one killed outright), is kept: taken over, it leaks nothing
        // while this core starts.
        m_routes->removeRoutes();
        if (m_routes->blocked()) {
            m_blocked = true;
            m_routes->block();
            m_routes->syncLan(0);
        }
        m_probe.emplace(m_io, m_dialer.tls());
        m_dialer.connectNode(*m_probe, [this](std::error_code error) {
            if (m_signal) {
                return m_probe->close();
            }
            if (error) {
                m_probe->close();
                return fail(m_dialer.describe(error));
            }
            checkPassword();
        });
    }

    // A node that does not know the password still completes the TLS handshake, then treats the
    // request as something else: it closes, or hands it to a web server whose answer is not
    // trojan. One DNS query through it tells: an answer proves the password, garbage refutes it.
    // No answer in time proves nothing, and the start goes on.
    void Core::checkPassword()
    {
        // A query for the root's name servers: every resolver answers it, with anything.
        static const std::uint8_t query[] = {0x56, 0x4e, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x02, 0x00, 0x01};
        m_checkRequest.clear();
        trojan::appendRequest(
            m_checkRequest, m_dialer.passwordHash(), trojan::udpAssociate, m_config.dnsServers.front(), 53);
        trojan::appendUdpFrame(m_checkRequest, m_config.dnsServers.front(), 53, query, sizeof query);
        m_checkAnswer.assign(512, 0);
        m_checkUsed = 0;
        m_timer.expires_after(std::chrono::milliseconds(m_config.dnsTimeoutMs));
        m_timer.async_wait([this](std::error_code ec) {
            if (!ec && !m_down && !m_running) {
                m_checkTimedOut = true;
                m_probe->close();
            }
        });
        m_probe->write(reinterpret_cast<const unsigned char*>(m_checkRequest.data()), m_checkRequest.size(),
            [this](std::error_code ec) {
                if (ec) {
                    return checked(ec);
                }
                readCheckAnswer();
            });
    }

    void Core::readCheckAnswer()
    {
        m_probe->readSome(m_checkAnswer.data() + m_checkUsed, m_checkAnswer.size() - m_checkUsed,
            [this](std::error_code ec, std::size_t n) {
                if (ec) {
                    return checked(ec);
                }
                m_checkUsed += n;
                trojan::UdpFrame frame;
                std::size_t consumed = 0;
                const auto result = trojan::parseUdpFrame(m_checkAnswer.data(), m_checkUsed, frame, consumed);
                if (result == trojan::FrameResult::incomplete && m_checkUsed < m_checkAnswer.size()) {
                    return readCheckAnswer();
                }
                checked(result == trojan::FrameResult::complete ? std::error_code()
                                                                : std::make_error_code(std::errc::bad_message));
            });
    }

    void Core::checked(std::error_code ec)
    {
        m_timer.cancel();
        m_probe->close();
        if (m_signal || m_down) {
            return;
        }
        if (ec == std::errc::bad_message) {
            return fail("the node " + m_dialer.nodeName() + " refused the password");
        }
        // A node closes a request it does not accept; it also closes one whose resolver it cannot
        // reach, and then no name would resolve through it either.
        if (ec && !m_checkTimedOut) {
            return fail("the node " + m_dialer.nodeName() + " refused the password, or cannot reach the DNS server "
                + formatIp4(m_config.dnsServers.front()));
        }
        setUp();
    }

    void Core::setUp()
    {
        if (const std::error_code error = m_routes->block()) {
            m_blocked = true;
            return fail("cannot keep traffic out of reach of other routes: " + error.message());
        }
        m_blocked = true;
        m_tun = TunDevice::create();
        if (const std::error_code error = m_tun->open()) {
            return fail("cannot make the TUN interface: " + error.message());
        }
        m_routes->syncLan(m_tun->index());
        if (const std::error_code error = m_routes->addressTunnel(m_tun->index(), m_config.tunAddress, m_config.tunPrefix)) {
            return fail("cannot address the tunnel: " + error.message());
        }
        if (const std::error_code error = m_routes->raiseTunnel(m_tun->index(), m_config.mtu)) {
            return fail("cannot bring the tunnel up: " + error.message());
        }
        if (const std::error_code error = m_routes->routeIntoTunnel(m_tun->index())) {
            return fail("cannot route the traffic into the tunnel: " + error.message());
        }
        // Built in one pass, each part given what it writes to: the relays write into the device,
        // the pump hands datagrams to the UDP relay and segments back to the device.
        m_udp = std::make_unique<UdpRelay>(m_io, m_dialer, *m_tun);
        m_tcp = std::make_unique<TcpRelay>(m_io, m_dialer, m_nat);
        if (const std::error_code error = m_tcp->listen(m_config.tunAddress, virtualPeer(m_config))) {
            return fail("cannot listen on " + formatIp4(m_config.tunAddress) + ": " + error.message());
        }
        loadRules();
        m_pump = std::make_unique<PacketPump>(m_io, *m_tun, m_config, m_nat, m_tcp->port(),
            [udp = m_udp.get()](const std::uint8_t* data, const packet::Parsed& parsed) { udp->fromTun(data, parsed); });
        const auto deviceFailed = [this](std::error_code error) {
            asio::post(m_io, [this, error] {
                if (!m_down) {
                    fail("tun: " + error.message());
                }
            });
        };
        if (const std::error_code error = m_tun->start(*m_pump, deviceFailed)) {
            return fail("cannot start the packet thread: " + error.message());
        }
        const std::string tcpPath = redirectTcp();
        if (m_down) {
            return;
        }
        m_running = true;
        m_nodePath = m_routes->nodePath(m_nodeIp);
        watchNetwork();
        housekeeping();
        std::printf("vantrel: running; %s carries the traffic to %s over trojan/TLS; %s\n", m_tun->name().c_str(),
            m_dialer.nodeName().c_str(), tcpPath.c_str());
        std::fflush(stdout);
    }

    // TCP taken out of the TUN device where the firewall can redirect it: the kernel hands the
    // relay the application's connection itself, with no segment crossing the device twice. The
    // TUN path stays for UDP and ICMP, and for TCP where the redirect cannot be had.
    std::string Core::redirectTcp()
    {
        const std::string tunPath = "TCP through " + m_tun->name();
        if (m_config.tcpPath == TcpPath::tun) {
            return tunPath + " (as configured)";
        }
        std::error_code error = m_tcp->listenRedirected();
        if (!error) {
            error = m_routes->redirectTcp(m_tcp->redirectPort());
        }
        if (!error) {
            return "TCP redirected to the relay";
        }
        m_tcp->stopRedirected();
        if (m_config.tcpPath == TcpPath::redirect) {
            fail("cannot redirect TCP to the relay, which the configuration asks for: " + error.message());
            return {};
        }
        return tunPath + " (no redirect here: " + error.message() + ")";
    }

    // Data that cannot be read leaves its rules matching nothing, so that traffic goes through the
    // node rather than not at all; each such rule is named once on standard error.
    void Core::loadRules()
    {
        std::vector<std::string> warnings;
        m_rules = Rules::load(m_config, m_geo, warnings);
        for (const std::string& warning : warnings) {
            std::fprintf(stderr, "vantrel: %s\n", warning.c_str());
        }
        m_tcp->useRules(*m_rules, m_names);
        m_udp->useRules(*m_rules, m_names);
    }

    void Core::watchNetwork()
    {
        if (m_routes->eventDescriptor() < 0) {
            return;
        }
        if (!m_eventStream) {
            m_eventStream.emplace(m_io, m_routes->eventDescriptor());
        }
        m_eventStream->async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
            if (ec || m_down) {
                return;
            }
            if (m_routes->drainEvents() && !m_settling) {
                // A change comes as a burst of events (link, addresses, routes): act once it settles.
                m_settling = true;
                m_settle.expires_after(std::chrono::milliseconds(100));
                m_settle.async_wait([this](std::error_code waited) {
                    m_settling = false;
                    if (!waited && !m_down) {
                        networkChanged();
                    }
                });
            }
            watchNetwork();
        });
    }

    void Core::networkChanged()
    {
        m_routes->syncLan(m_tun->index());
        const std::optional<RouteInfo> path = m_routes->nodePath(m_nodeIp);
        if (path == m_nodePath) {
            return;
        }
        // Connections to the node from an address the machine no longer has, or across a link
        // that was gone, are dead: reset them so that applications reconnect at once.
        const bool sourceMoved = !m_nodePath || !path || path->source != m_nodePath->source;
        m_nodePath = path;
        if (sourceMoved) {
            m_tcp->resetThroughNode();
            m_udp->closeThroughNode();
        }
        if (!path) {
            m_watch.failed(std::make_error_code(std::errc::network_unreachable), std::chrono::steady_clock::now());
        } else {
            m_watch.tryNow();
        }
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

    // Connections first, then the interface (the tunnel's route goes with it); the block and the
    // LAN's routes stay for the release that follows the run.
    void Core::tearDown()
    {
        if (m_down) {
            return;
        }
        m_down = true;
        m_timer.cancel();
        m_settle.cancel();
        m_signals.cancel();
        m_watch.stop();
        if (m_eventStream) {
            // The descriptor belongs to the route layer.
            m_eventStream->release();
            m_eventStream.reset();
        }
        if (m_tcp) {
            m_tcp->closeAll();
        }
        if (m_udp) {
            m_udp->closeAll();
        }
        if (m_tun) {
            m_tun->close();
        }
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
            // What many connections took goes back to the system once they have closed, instead
            // of staying with the process as free heap.
            const std::size_t sessions = m_tcp->sessionCount();
            if (sessions + 64 < m_sessionsAtLastTrim || (sessions == 0 && m_sessionsAtLastTrim > 0)) {
                malloc_trim(0);
            }
            m_sessionsAtLastTrim = sessions;
            housekeeping();
        });
    }
}
