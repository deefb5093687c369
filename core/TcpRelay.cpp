#include "TcpRelay.h"

#include "DnsCache.h"
#include "Rules.h"
#include "Sniff.h"
#include "Trojan.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vantrel
{
    class TcpSession final : public std::enable_shared_from_this<TcpSession>
    {
    public:
        TcpSession(TcpRelay& relay, asio::ip::tcp::socket client, std::uint16_t port, const TcpFlow& flow)
            : m_relay(relay)
            , m_client(std::move(client))
            , m_direct(relay.m_io)
            , m_port(port)
            , m_flow(flow)
            , m_target(flow.destination)
        {
            m_relay.m_sessions.insert(this);
            if (m_port) {
                m_relay.m_nat.setHeld(m_port, true);
            }
        }

        ~TcpSession()
        {
            if (!m_detached) {
                m_relay.m_sessions.erase(this);
                if (m_port) {
                    m_relay.m_nat.setHeld(m_port, false);
                }
            }
        }

        // The relay is going away before this session's last handler.
        void detach() { m_detached = true; }
        bool throughNode() const { return m_node.has_value(); }

        void start()
        {
            std::error_code ignored;
            m_client.set_option(asio::ip::tcp::no_delay(true), ignored);
            m_client.non_blocking(true, ignored);
            // DNS over TCP goes through the node to the configured resolver, as over UDP.
            if (m_flow.destination.port == 53) {
                const auto& servers = m_relay.m_dialer.config().dnsServers;
                if (!servers.empty()) {
                    m_target = {servers.front(), 53};
                }
                return startProxy();
            }
            if (m_relay.m_rules) {
                const auto known = m_relay.m_rules->byAddress(m_flow.destination.address);
                return known ? go(*known) : sniff();
            }
            go(m_relay.m_dialer.config().route(m_flow.destination.address));
        }

        void go(Outbound outbound)
        {
            switch (outbound) {
            case Outbound::block:
                // Reset, so that the application fails at once instead of waiting out its timeout.
                return close(true);
            case Outbound::direct:
                return startDirect();
            case Outbound::proxy:
                return startProxy();
            }
        }

        // An abort resets the application's connection at once, so that it fails instead of
        // waiting for data that will never come.
        void close(bool abort = false)
        {
            std::error_code ignored;
            if (abort) {
                m_client.set_option(asio::socket_base::linger(true, 0), ignored);
            }
            m_client.close(ignored);
            m_direct.close(ignored);
            if (m_node) {
                m_node->close();
            }
            if (m_linger) {
                m_linger->cancel();
            }
        }

    private:
        static constexpr auto lingerLimit = std::chrono::seconds(5);
        // How long a connection waits for its first bytes to name it: a protocol where the server
        // speaks first (SSH, SMTP) sends none, and goes by address and DNS name after this.
        static constexpr auto sniffLimit = std::chrono::milliseconds(250);

        // The first bytes are read here and kept, to go out first once the route is chosen.
        void sniff()
        {
            m_linger.emplace(m_relay.m_io, sniffLimit);
            m_linger->async_wait([self = shared_from_this()](std::error_code ec) {
                if (!ec && !self->m_routed) {
                    self->route({});
                }
            });
            readFirstBytes();
        }

        void readFirstBytes()
        {
            m_client.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code ec) {
                if (self->m_routed) {
                    return;
                }
                if (ec) {
                    return self->close();
                }
                auto& scratch = self->m_relay.m_upScratch;
                const std::size_t room = sniff::limit - self->m_sniffed.size();
                const std::size_t n = self->m_client.read_some(asio::buffer(scratch.data(), room), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    return self->readFirstBytes();
                }
                if (ec && ec != asio::error::eof) {
                    return self->close();
                }
                self->m_sniffed.append(reinterpret_cast<const char*>(scratch.data()), n);
                std::string name;
                const auto result = sniff::name(
                    reinterpret_cast<const std::uint8_t*>(self->m_sniffed.data()), self->m_sniffed.size(), name);
                // At its end the stream says no more; the end is read again once the route is chosen.
                if (result == sniff::Result::needMore && !ec && self->m_sniffed.size() < sniff::limit) {
                    return self->readFirstBytes();
                }
                self->route(name);
            });
        }

        void route(const std::string& sniffed)
        {
            m_routed = true;
            if (m_linger) {
                m_linger->cancel();
                m_linger.reset();
            }
            std::string_view name = sniffed;
            if (name.empty()) {
                name = m_relay.m_names->find(m_flow.destination.address, monotonicSeconds());
            }
            go(m_relay.m_rules->decide(m_flow.destination.address, name));
        }

        void startProxy()
        {
            m_node.emplace(m_relay.m_io, m_relay.m_dialer.tls());
            // A failure is the node's, and the node watch says so once for all connections.
            m_relay.m_dialer.connectNode(*m_node, [self = shared_from_this()](std::error_code error) {
                if (error) {
                    return self->close(true);
                }
                self->sendRequest();
            });
        }

        // The request goes out with whatever the application has sent meanwhile, in one record.
        void sendRequest()
        {
            m_request.clear();
            trojan::appendRequest(
                m_request, m_relay.m_dialer.passwordHash(), trojan::connect, m_target.address, m_target.port);
            m_request.append(m_sniffed);
            std::string().swap(m_sniffed);
            std::error_code ec;
            m_client.non_blocking(true, ec);
            const std::size_t waiting = m_client.available(ec);
            if (!ec && waiting > 0) {
                auto& scratch = m_relay.m_upScratch;
                const std::size_t got = m_client.read_some(asio::buffer(scratch), ec);
                if (!ec) {
                    m_request.append(reinterpret_cast<const char*>(scratch.data()), got);
                }
            }
            m_node->write(reinterpret_cast<const unsigned char*>(m_request.data()), m_request.size(),
                [self = shared_from_this()](std::error_code ec) {
                    std::string().swap(self->m_request);
                    if (ec) {
                        return self->close();
                    }
                    self->readClient();
                    self->readNode();
                });
        }

        void startDirect()
        {
            if (!m_relay.m_dialer.prepareDirect(m_direct)) {
                return close();
            }
            const asio::ip::tcp::endpoint target(
                asio::ip::address_v4(m_flow.destination.address), m_flow.destination.port);
            m_direct.async_connect(target, [self = shared_from_this()](std::error_code ec) {
                if (ec) {
                    return self->close();
                }
                if (self->m_sniffed.empty()) {
                    self->readClient();
                    return self->readNode();
                }
                // What was read to name the connection goes first; deliver keeps what the socket
                // does not take at once.
                const std::string first = std::exchange(self->m_sniffed, std::string());
                self->deliver(self->m_direct, reinterpret_cast<const unsigned char*>(first.data()), first.size(),
                    self->m_pending, [self](std::error_code ec) {
                        if (ec) {
                            return self->close();
                        }
                        self->readClient();
                        self->readNode();
                    });
            });
        }

        // Reads a plain socket into a buffer shared by every connection: the bytes land there only
        // in the turn that hands them on.
        template <typename Handler>
        void readPlain(asio::ip::tcp::socket& socket, unsigned char* buffer, std::size_t size, Handler handler)
        {
            socket.async_wait(asio::socket_base::wait_read,
                [self = shared_from_this(), &socket, buffer, size, handler = std::move(handler)](
                    std::error_code ec) mutable {
                    if (ec) {
                        return handler(ec, std::size_t(0));
                    }
                    const std::size_t n = socket.read_some(asio::buffer(buffer, size), ec);
                    if (ec == asio::error::would_block || ec == asio::error::try_again) {
                        return self->readPlain(socket, buffer, size, std::move(handler));
                    }
                    handler(ec, n);
                });
        }

        // Writes what a shared buffer holds: at once when the socket takes it all, else from a copy
        // of this connection's own, kept only while the socket is full. An idle connection keeps
        // no buffer.
        template <typename Done>
        void deliver(asio::ip::tcp::socket& socket, const unsigned char* data, std::size_t n,
            std::vector<unsigned char>& pending, Done done)
        {
            std::error_code ec;
            const std::size_t written = socket.write_some(asio::buffer(data, n), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                return done(ec);
            }
            const std::size_t taken = ec ? 0 : written;
            if (taken == n) {
                // The next read waits for the loop's next turn: a fast stream must not recurse.
                return asio::post(m_relay.m_io, [done = std::move(done)]() mutable { done(std::error_code()); });
            }
            pending.assign(data + taken, data + n);
            asio::async_write(socket, asio::buffer(pending),
                [self = shared_from_this(), &pending, done = std::move(done)](std::error_code ec, std::size_t) mutable {
                    std::vector<unsigned char>().swap(pending);
                    done(ec);
                });
        }

        void readClient()
        {
            auto& scratch = m_relay.m_upScratch;
            readPlain(m_client, scratch.data(), scratch.size(), [self = shared_from_this()](std::error_code ec, std::size_t n) {
                if (ec == asio::error::eof) {
                    self->m_upDone = true;
                    std::error_code ignored;
                    if (self->m_node) {
                        // Trojan has no half-close: a close_notify ends the node's side at once and
                        // would cut off the answer still on its way. The answer gets time instead.
                        self->lingerForAnswer();
                    } else {
                        self->m_direct.shutdown(asio::socket_base::shutdown_send, ignored);
                    }
                    return self->finishIfDone();
                }
                if (ec) {
                    return self->close();
                }
                self->writeUpstream(n);
            });
        }

        void writeUpstream(std::size_t n)
        {
            auto next = [self = shared_from_this()](std::error_code ec) {
                if (ec) {
                    return self->close();
                }
                self->readClient();
            };
            const unsigned char* data = m_relay.m_upScratch.data();
            if (m_node) {
                m_node->write(data, n, std::move(next));
            } else {
                deliver(m_direct, data, n, m_pending, std::move(next));
            }
        }

        void readNode()
        {
            auto got = [self = shared_from_this()](std::error_code ec, std::size_t n) {
                if (ec == asio::error::eof) {
                    self->m_downDone = true;
                    std::error_code ignored;
                    self->m_client.shutdown(asio::socket_base::shutdown_send, ignored);
                    return self->finishIfDone();
                }
                if (ec) {
                    if (self->m_node) {
                        self->m_relay.m_dialer.streamEnded(*self->m_node, ec);
                    }
                    return self->close(true);
                }
                ++self->m_downReads;
                self->deliver(self->m_client, self->m_relay.m_downScratch.data(), n, self->m_pendingDown,
                    [self](std::error_code ec) {
                        if (ec) {
                            return self->close();
                        }
                        self->readNode();
                    });
            };
            auto& scratch = m_relay.m_downScratch;
            if (m_node) {
                m_node->readSome(scratch.data(), scratch.size(), std::move(got));
            } else {
                readPlain(m_direct, scratch.data(), scratch.size(), std::move(got));
            }
        }

        // Ends the connection once the node has sent nothing for a while after the application
        // stopped sending.
        void lingerForAnswer()
        {
            m_linger.emplace(m_relay.m_io, lingerLimit);
            m_linger->async_wait([self = shared_from_this(), seen = m_downReads](std::error_code ec) {
                if (ec || self->m_downDone) {
                    return;
                }
                if (self->m_downReads == seen) {
                    return self->close();
                }
                self->lingerForAnswer();
            });
        }

        void finishIfDone()
        {
            if (m_upDone && m_downDone) {
                close();
            }
        }

        TcpRelay& m_relay;
        asio::ip::tcp::socket m_client;
        asio::ip::tcp::socket m_direct;
        std::optional<TlsStream> m_node;
        std::uint16_t m_port; // the NAT's, for a connection from the TUN device; 0 for a redirected one
        TcpFlow m_flow;
        Endpoint m_target; // where the node is asked to connect
        std::optional<asio::steady_timer> m_linger;
        std::uint64_t m_downReads = 0;
        bool m_detached = false;
        bool m_upDone = false;
        bool m_downDone = false;
        bool m_routed = false;
        std::string m_request;
        std::string m_sniffed; // the first bytes, while they name the connection
        // What a full socket has not taken yet, one way each; empty while the data flows.
        std::vector<unsigned char> m_pending;
        std::vector<unsigned char> m_pendingDown;
    };

    TcpRelay::TcpRelay(asio::io_context& io, Dialer& dialer, SharedNat& nat)
        : m_io(io)
        , m_dialer(dialer)
        , m_nat(nat)
        , m_acceptor(io)
        , m_redirectAcceptor(io)
        , m_pause(io)
        , m_redirectPause(io)
    {
    }

    TcpRelay::~TcpRelay()
    {
        closeAll();
        for (TcpSession* session : m_sessions) {
            session->detach();
        }
    }

    namespace
    {
        // Listens on address:0; the port the kernel chose, or 0 with the error.
        std::uint16_t listenOn(
            asio::ip::tcp::acceptor& acceptor, const asio::ip::address_v4& address, std::error_code& ec)
        {
            const asio::ip::tcp::endpoint local(address, 0);
            acceptor.open(local.protocol(), ec);
            if (!ec) {
                acceptor.bind(local, ec);
            }
            if (!ec) {
                acceptor.listen(4096, ec);
            }
            return ec ? 0 : acceptor.local_endpoint(ec).port();
        }
    }

    std::error_code TcpRelay::listen(Ip4 address, Ip4 virtualPeer)
    {
        m_virtualPeer = virtualPeer;
        std::error_code ec;
        m_port = listenOn(m_acceptor, asio::ip::address_v4(address), ec);
        if (ec) {
            return ec;
        }
        reserveDescriptors();
        accept();
        return {};
    }

    void TcpRelay::accept()
    {
        m_acceptor.async_accept(m_peer, [this](std::error_code ec, asio::ip::tcp::socket client) {
            if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) {
                return;
            }
            if (ec) {
                return pauseThen(&TcpRelay::accept);
            }
            if (m_peer.address() == asio::ip::address_v4(m_virtualPeer)) {
                const std::uint16_t port = m_peer.port();
                if (const auto flow = m_nat.inbound(port, monotonicSeconds())) {
                    carry(std::move(client), port, *flow);
                }
            }
            accept();
        });
    }

    std::error_code TcpRelay::listenRedirected()
    {
        std::error_code ec;
        m_redirectPort = listenOn(m_redirectAcceptor, asio::ip::address_v4::loopback(), ec);
        if (ec) {
            return ec;
        }
        acceptRedirected();
        return {};
    }

    void TcpRelay::stopRedirected()
    {
        std::error_code ignored;
        m_redirectAcceptor.close(ignored);
        m_redirectPause.cancel();
        m_redirectPort = 0;
    }

    void TcpRelay::acceptRedirected()
    {
        m_redirectAcceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket client) {
            if (ec == asio::error::operation_aborted || !m_redirectAcceptor.is_open()) {
                return;
            }
            if (ec) {
                return pauseThen(&TcpRelay::acceptRedirected);
            }
            sockaddr_in original{};
            socklen_t length = sizeof original;
            // Only what the firewall redirected has an original destination; anything else that
            // found the port on loopback is no one's to carry.
            if (getsockopt(client.native_handle(), SOL_IP, SO_ORIGINAL_DST, &original, &length) == 0
                && original.sin_family == AF_INET && ntohs(original.sin_port) != m_redirectPort) {
                TcpFlow flow;
                std::error_code ignored;
                const auto peer = client.remote_endpoint(ignored);
                flow.source = {peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0, peer.port()};
                flow.destination = {ntohl(original.sin_addr.s_addr), ntohs(original.sin_port)};
                carry(std::move(client), 0, flow);
            }
            acceptRedirected();
        });
    }

    void TcpRelay::carry(asio::ip::tcp::socket client, std::uint16_t natPort, const TcpFlow& flow)
    {
        reserveDescriptors();
        std::make_shared<TcpSession>(*this, std::move(client), natPort, flow)->start();
    }

    // Out of descriptors or memory: the kernel keeps the waiting connections queued while the core
    // pauses instead of spinning on the same error.
    void TcpRelay::pauseThen(void (TcpRelay::*again)())
    {
        asio::steady_timer& pause = again == &TcpRelay::accept ? m_pause : m_redirectPause;
        pause.expires_after(std::chrono::milliseconds(100));
        pause.async_wait([this, again](std::error_code waited) {
            if (!waited) {
                (this->*again)();
            }
        });
    }

    // Asio keeps what it tracks for each watched descriptor in a pool that never shrinks, and
    // makes an entry the first time one is missing. Made one at a time between the connections' own
    // allocations, those entries would keep heap pages alive long after the connections closed
    // (about 11 MiB after 2,000). Made a batch at a time, ahead of need, they lie together. A batch
    // watches copies of the listener's descriptor, which costs no sockets: about 180 KiB and 4 ms.
    void TcpRelay::reserveDescriptors()
    {
        // Two descriptors a connection (the application's and the node's), and room for the rest.
        constexpr std::size_t batch = 1024;
        if (2 * m_sessions.size() + batch / 2 < m_reservedDescriptors || !m_acceptor.is_open()) {
            return;
        }
        std::vector<asio::posix::stream_descriptor> watched;
        watched.reserve(batch);
        for (std::size_t i = 0; i < batch; ++i) {
            const int copy = ::dup(m_acceptor.native_handle());
            if (copy < 0) {
                break; // out of descriptors: the entries come one by one, as before
            }
            std::error_code ec;
            watched.emplace_back(m_io).assign(copy, ec);
            if (ec) {
                ::close(copy);
                watched.pop_back();
                break;
            }
        }
        m_reservedDescriptors += watched.size();
    }

    void TcpRelay::resetThroughNode()
    {
        std::vector<TcpSession*> doomed;
        for (TcpSession* session : m_sessions) {
            if (session->throughNode()) {
                doomed.push_back(session);
            }
        }
        for (TcpSession* session : doomed) {
            session->close(true);
        }
    }

    void TcpRelay::closeAll()
    {
        std::error_code ignored;
        m_acceptor.close(ignored);
        m_redirectAcceptor.close(ignored);
        m_pause.cancel();
        m_redirectPause.cancel();
        for (TcpSession* session : m_sessions) {
            session->close(true);
        }
    }
}
