#include "UdpRelay.h"

#include "DnsCache.h"
#include "DnsMessage.h"
#include "Rules.h"
#include "TunDevice.h"
#include "Trojan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace vantrel
{
    namespace
    {
        constexpr std::int64_t idleLimit = 60;
        // Datagrams queued while the node connection opens or is busy; beyond it they are dropped,
        // as on a congested link.
        constexpr std::size_t queueLimit = 256 * 1024;
        // DNS queries awaiting their answer on a shared association.
        constexpr std::size_t queryLimit = 4096;
    }

    class UdpFlow final : public std::enable_shared_from_this<UdpFlow>
    {
    public:
        UdpFlow(UdpRelay& relay, const UdpKey& key)
            : m_relay(relay)
            , m_key(key)
            , m_direct(relay.m_io)
            , m_lastActive(monotonicSeconds())
            , m_retry(relay.m_io)
        {
        }

        bool start(const Endpoint& firstDestination)
        {
            if (m_key.direct) {
                if (!m_relay.m_dialer.prepareDirect(m_direct)) {
                    return false;
                }
                m_receive.resize(65536);
                receiveDirect();
                return true;
            }
            m_node.emplace(m_relay.m_io, m_relay.m_dialer.tls());
            trojan::appendRequest(m_queue, m_relay.m_dialer.passwordHash(), trojan::udpAssociate,
                firstDestination.address, firstDestination.port);
            m_relay.m_dialer.connectNode(*m_node, [self = shared_from_this()](std::error_code error) {
                if (error) {
                    return self->end(); // the node watch reports it, once for all flows
                }
                self->m_connected = true;
                self->m_receive.resize(4096);
                self->flush();
                self->readNode();
            });
            return true;
        }

        void send(const Endpoint& destination, std::uint16_t sourcePort, const std::uint8_t* payload, std::size_t size)
        {
            m_lastActive = monotonicSeconds();
            if (sharedDns()) {
                return sendQuery(destination, sourcePort, payload, size);
            }
            transmit(destination, payload, size);
        }

        bool idle(std::int64_t now) const { return now - m_lastActive > idleLimit; }

        void close()
        {
            m_closed = true;
            m_retry.cancel();
            std::error_code ignored;
            m_direct.close(ignored);
            if (m_node) {
                m_node->close();
            }
        }

    private:
        struct Query
        {
            std::uint16_t sourcePort = 0;
            Endpoint asked; // where the application sent it: the answer comes back from there
            std::vector<std::uint8_t> payload;
            std::size_t server = 0; // the index of the configured server tried last
            std::chrono::steady_clock::time_point deadline;
        };

        void transmit(const Endpoint& destination, const std::uint8_t* payload, std::size_t size)
        {
            if (m_key.direct) {
                std::error_code ignored;
                m_direct.send_to(asio::buffer(payload, size),
                    asio::ip::udp::endpoint(asio::ip::address_v4(destination.address), destination.port), 0, ignored);
                return;
            }
            enqueue(destination, payload, size);
        }

        void enqueue(const Endpoint& destination, const std::uint8_t* payload, std::size_t size)
        {
            if (m_queue.size() + size > queueLimit) {
                return;
            }
            trojan::appendUdpFrame(m_queue, destination.address, destination.port, payload, size);
            flush();
        }

        // The resolvers of this association: the direct ones for a direct one.
        const std::vector<Ip4>& servers() const
        {
            const Config& config = m_relay.m_dialer.config();
            return m_key.direct ? config.directDnsServers : config.dnsServers;
        }

        // Where a query goes: the configured servers in turn, else where the application sent it.
        Endpoint server(const Query& query) const
        {
            const auto& servers = this->servers();
            return servers.empty() ? query.asked : Endpoint{servers[query.server % servers.size()], 53};
        }

        void sendQuery(const Endpoint& asked, std::uint16_t sourcePort, const std::uint8_t* payload, std::size_t size)
        {
            if (size < 2) {
                return;
            }
            // The answer carries the query's ID; it says which application socket asked.
            if (m_queries.size() >= queryLimit) {
                m_queries.clear();
            }
            Query& query = m_queries[std::uint16_t(payload[0] << 8 | payload[1])];
            query = Query{sourcePort, asked, std::vector<std::uint8_t>(payload, payload + size), 0,
                std::chrono::steady_clock::now() + std::chrono::milliseconds(m_relay.m_dialer.config().dnsTimeoutMs)};
            transmit(server(query), payload, size);
            watchQueries();
        }

        // Each try has the configured time; then the query goes to the next server, once each.
        void watchQueries()
        {
            if (m_watching || m_closed) {
                return;
            }
            m_watching = true;
            m_retry.expires_after(std::chrono::milliseconds(200));
            m_retry.async_wait([self = shared_from_this()](std::error_code ec) {
                self->m_watching = false;
                if (ec || self->m_closed) {
                    return;
                }
                const auto now = std::chrono::steady_clock::now();
                const std::size_t servers = std::max<std::size_t>(1, self->servers().size());
                for (auto it = self->m_queries.begin(); it != self->m_queries.end();) {
                    Query& query = it->second;
                    if (query.deadline > now) {
                        ++it;
                    } else if (query.server + 1 >= servers) {
                        it = self->m_queries.erase(it);
                    } else {
                        ++query.server;
                        query.deadline = now + std::chrono::milliseconds(self->m_relay.m_dialer.config().dnsTimeoutMs);
                        self->transmit(self->server(query), query.payload.data(), query.payload.size());
                        ++it;
                    }
                }
                if (!self->m_queries.empty()) {
                    self->watchQueries();
                }
            });
        }

        // One association carries the DNS queries of every application socket of a source
        // address: a lookup then costs one round trip to the node, not a new TLS connection.
        bool sharedDns() const { return m_key.source.port == 0; }

        void end()
        {
            close();
            m_relay.forget(m_key, this);
        }

        void flush()
        {
            if (!m_connected || m_writing || m_queue.empty() || m_closed) {
                return;
            }
            m_writing = true;
            m_sending.swap(m_queue);
            m_node->write(reinterpret_cast<const unsigned char*>(m_sending.data()), m_sending.size(),
                [self = shared_from_this()](std::error_code ec) {
                    self->m_writing = false;
                    self->m_sending.clear();
                    if (ec) {
                        return self->end();
                    }
                    self->flush();
                });
        }

        void readNode()
        {
            if (m_used == m_receive.size()) {
                m_receive.resize(std::min<std::size_t>(m_receive.size() * 2, 65536 + 32));
            }
            m_node->readSome(m_receive.data() + m_used, m_receive.size() - m_used,
                [self = shared_from_this()](std::error_code ec, std::size_t n) {
                    if (ec) {
                        self->m_relay.m_dialer.streamEnded(*self->m_node, ec);
                        return self->end();
                    }
                    self->m_used += n;
                    if (!self->deliverFrames()) {
                        return self->end();
                    }
                    self->readNode();
                });
        }

        // Hands every whole frame received to the application; false when the stream is garbled.
        bool deliverFrames()
        {
            std::size_t at = 0;
            for (;;) {
                trojan::UdpFrame frame;
                std::size_t consumed = 0;
                const auto result = trojan::parseUdpFrame(m_receive.data() + at, m_used - at, frame, consumed);
                if (result == trojan::FrameResult::malformed) {
                    return false;
                }
                if (result == trojan::FrameResult::incomplete) {
                    break;
                }
                if (frame.addressType == trojan::ipv4) {
                    m_lastActive = monotonicSeconds();
                    receive({frame.address, frame.port}, frame.payload, frame.size);
                }
                at += consumed;
            }
            if (at) {
                std::memmove(m_receive.data(), m_receive.data() + at, m_used - at);
                m_used -= at;
            }
            return m_used < 65536 + 32;
        }

        // A datagram for the application; on a DNS association, the answer to one of its queries,
        // which goes to the socket that asked, as if from the address it asked.
        void receive(const Endpoint& from, const std::uint8_t* payload, std::size_t size)
        {
            if (!sharedDns()) {
                return m_relay.deliver(from, m_key.source, payload, size);
            }
            const auto query
                = size >= 2 ? m_queries.find(std::uint16_t(payload[0] << 8 | payload[1])) : m_queries.end();
            if (query == m_queries.end() || (m_key.direct && from != server(query->second))) {
                return;
            }
            Endpoint to = m_key.source;
            to.port = query->second.sourcePort;
            const Endpoint asked = query->second.asked;
            m_queries.erase(query);
            m_relay.learn(payload, size);
            m_relay.deliver(asked, to, payload, size);
        }

        void receiveDirect()
        {
            m_direct.async_receive_from(
                asio::buffer(m_receive), m_from, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                    if (ec == asio::error::operation_aborted || self->m_closed) {
                        return;
                    }
                    if (!ec) {
                        self->m_lastActive = monotonicSeconds();
                        self->receive({self->m_from.address().to_v4().to_uint(), self->m_from.port()},
                            self->m_receive.data(), n);
                    }
                    self->receiveDirect();
                });
        }

        UdpRelay& m_relay;
        UdpKey m_key;
        asio::ip::udp::socket m_direct;
        asio::ip::udp::endpoint m_from;
        std::optional<TlsStream> m_node;
        std::string m_queue;
        std::string m_sending;
        std::vector<std::uint8_t> m_receive;
        std::size_t m_used = 0;
        std::int64_t m_lastActive;
        std::unordered_map<std::uint16_t, Query> m_queries; // by DNS query ID
        asio::steady_timer m_retry;
        bool m_watching = false;
        bool m_connected = false;
        bool m_writing = false;
        bool m_closed = false;
    };

    UdpRelay::UdpRelay(asio::io_context& io, Dialer& dialer, PacketWriter& tunnel)
        : m_io(io)
        , m_dialer(dialer)
        , m_tunnel(tunnel)
    {
    }

    UdpRelay::~UdpRelay()
    {
        closeAll();
    }

    void UdpRelay::fromTun(const std::uint8_t* data, const packet::Parsed& parsed)
    {
        if (m_closed) {
            return; // a datagram the packet thread read just before the stop
        }
        // Every DNS query goes through the node, whatever resolver it was sent to: a resolver on
        // the LAN, or the one a local stub forwards to, would see every name the user looks up.
        // Only a name that a direct rule names goes to the direct resolvers.
        const bool sharedDns = parsed.destinationPort == 53;
        Outbound outbound = Outbound::proxy;
        if (sharedDns) {
            outbound = routeQuery(data, parsed);
        } else if (m_rules) {
            // A stream of datagrams goes to one address: its decision is kept for the second.
            const std::int64_t now = monotonicSeconds();
            if (parsed.destination != m_decided.address || now != m_decided.at) {
                const auto known = m_rules->byAddress(parsed.destination);
                m_decided = {parsed.destination, now,
                    known ? *known : m_rules->decide(parsed.destination, m_names->find(parsed.destination, now))};
            }
            outbound = m_decided.outbound;
        } else {
            outbound = m_dialer.config().route(parsed.destination);
        }
        if (outbound == Outbound::block) {
            return;
        }
        // Port 0 is no application's: it names the shared DNS association of a source address.
        const UdpKey key{
            {parsed.source, sharedDns ? std::uint16_t(0) : parsed.sourcePort}, outbound == Outbound::direct};
        const Endpoint destination{parsed.destination, parsed.destinationPort};
        auto it = m_flows.find(key);
        if (it == m_flows.end()) {
            auto flow = std::make_shared<UdpFlow>(*this, key);
            it = m_flows.emplace(key, flow).first;
            if (!flow->start(destination)) {
                m_flows.erase(key);
                return;
            }
        }
        it->second->send(destination, parsed.sourcePort, data + parsed.payload, parsed.length - parsed.payload);
    }

    // Answers here what needs no resolver: AAAA with no address while IPv6 is not carried, so
    // that applications stop trying it first, and a name a rule blocks with "no such name" (both
    // as block, meaning nothing goes out). Else where the query goes.
    Outbound UdpRelay::routeQuery(const std::uint8_t* data, const packet::Parsed& parsed)
    {
        const std::uint8_t* query = data + parsed.payload;
        const std::size_t size = parsed.length - parsed.payload;
        const auto question = dns::question(query, size);
        if (!question) {
            return Outbound::proxy;
        }
        const Outbound outbound = m_rules ? m_rules->forName(question->name) : Outbound::proxy;
        if (question->type == dns::typeAAAA || outbound == Outbound::block) {
            std::uint8_t answer[512];
            if (size <= sizeof answer) {
                const std::size_t length = dns::emptyAnswer(query, size,
                    question->type == dns::typeAAAA ? dns::noError : dns::nameError, answer);
                if (length) {
                    deliver({parsed.destination, parsed.destinationPort}, {parsed.source, parsed.sourcePort}, answer,
                        length);
                }
            }
            return Outbound::block;
        }
        return outbound == Outbound::direct && !m_dialer.config().directDnsServers.empty() ? Outbound::direct
                                                                                            : Outbound::proxy;
    }

    void UdpRelay::learn(const std::uint8_t* answer, std::size_t size)
    {
        if (!m_names) {
            return;
        }
        std::string name;
        const std::int64_t now = monotonicSeconds();
        dns::forEachAddress(answer, size, name, [this, &name, now](Ip4 address, std::uint32_t ttl) {
            m_names->add(address, name, ttl, now);
        });
    }

    void UdpRelay::deliver(const Endpoint& from, const Endpoint& to, const std::uint8_t* payload, std::size_t size)
    {
        if (size > 65535 - packet::ipHeader - packet::udpHeader) {
            return;
        }
        const std::size_t length
            = packet::buildUdp(m_scratch.data(), from.address, from.port, to.address, to.port, payload, size);
        m_tunnel.write(m_scratch.data(), length);
    }

    void UdpRelay::forget(const UdpKey& key, const UdpFlow* flow)
    {
        const auto it = m_flows.find(key);
        if (it != m_flows.end() && it->second.get() == flow) {
            m_flows.erase(it);
        }
    }

    void UdpRelay::sweep(std::int64_t now)
    {
        for (auto it = m_flows.begin(); it != m_flows.end();) {
            if (it->second->idle(now)) {
                it->second->close();
                it = m_flows.erase(it);
            } else {
                ++it;
            }
        }
    }

    void UdpRelay::closeThroughNode()
    {
        for (auto it = m_flows.begin(); it != m_flows.end();) {
            if (!it->first.direct) {
                it->second->close();
                it = m_flows.erase(it);
            } else {
                ++it;
            }
        }
    }

    void UdpRelay::closeAll()
    {
        m_closed = true;
        for (auto& [key, flow] : m_flows) {
            flow->close();
        }
        m_flows.clear();
    }
}
