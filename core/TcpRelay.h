#pragma once

#include "Dialer.h"
#include "Nat.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <array>
#include <unordered_set>

namespace vantrel
{
    class DnsCache;
    class Rules;
    class TcpSession;

    // Accepts on the tunnel address the connections the packet pump steers here, and on loopback
    // those the firewall redirects, finds where each was meant to go, and carries it: to the node
    // inside TLS with the trojan request, or direct.
    class TcpRelay final
    {
    public:
        TcpRelay(asio::io_context& io, Dialer& dialer, SharedNat& nat);
        ~TcpRelay();
        TcpRelay(const TcpRelay&) = delete;
        TcpRelay& operator=(const TcpRelay&) = delete;

        // Listens on address:0 for connections from the virtual peer.
        std::error_code listen(Ip4 address, Ip4 virtualPeer);
        std::uint16_t port() const { return m_port; }
        // Listens on loopback for connections the firewall redirects here, each of which says
        // where it was going (SO_ORIGINAL_DST): TCP that never crosses the TUN device.
        std::error_code listenRedirected();
        std::uint16_t redirectPort() const { return m_redirectPort; }
        // Stops that listener: the firewall would not redirect to it.
        void stopRedirected();
        // Resets every connection carried by the node: their node sessions died with the path.
        void resetThroughNode();
        std::size_t sessionCount() const { return m_sessions.size(); }
        // Routes by the rules on countries and names as well as addresses: a connection's name is
        // its first bytes' (TLS server name, HTTP Host), else the one the core's DNS answers gave.
        // Without, the configuration's rules on addresses decide.
        void useRules(const Rules& rules, DnsCache& names)
        {
            m_rules = &rules;
            m_names = &names;
        }
        // Stops accepting and closes every connection.
        void closeAll();

    private:
        friend class TcpSession;
        void accept();
        void acceptRedirected();
        // The session of a connection whose destination is known; no NAT port when 0.
        void carry(asio::ip::tcp::socket client, std::uint16_t natPort, const TcpFlow& flow);
        void pauseThen(void (TcpRelay::*again)());
        void reserveDescriptors();

        asio::io_context& m_io;
        Dialer& m_dialer;
        SharedNat& m_nat;
        const Rules* m_rules = nullptr;
        DnsCache* m_names = nullptr;
        asio::ip::tcp::acceptor m_acceptor;
        asio::ip::tcp::acceptor m_redirectAcceptor;
        asio::steady_timer m_pause;
        asio::steady_timer m_redirectPause;
        asio::ip::tcp::endpoint m_peer;
        std::uint16_t m_port = 0;
        std::uint16_t m_redirectPort = 0;
        Ip4 m_virtualPeer = 0;
        std::unordered_set<TcpSession*> m_sessions;
        std::size_t m_reservedDescriptors = 0;
        // The relays run on one thread and a read is handed on in the turn it lands: one buffer
        // each way serves every connection, which then costs no buffer while idle.
        std::array<unsigned char, 64 * 1024> m_upScratch;
        std::array<unsigned char, 64 * 1024> m_downScratch;
    };
}
