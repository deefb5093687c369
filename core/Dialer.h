#pragma once

#include "Config.h"
#include "Tls.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <string>

namespace vantrel
{
    // Opens the core's own connections: TLS to the node, and plain sockets for what goes direct.
    // Neither may loop back into the tunnel: the node has a host route of its own outside it, and a
    // direct socket is bound to the interface of the machine's default route.
    class Dialer final
    {
    public:
        Dialer(asio::io_context& io, const Config& config, Ip4 nodeIp);

        const Config& config() const { return m_config; }
        const std::string& passwordHash() const { return m_hash; }
        const TlsContext& tls() const { return m_tls; }
        std::string nodeName() const;

        // Connects and handshakes within the time limit: handler(std::string error), empty when
        // done, else one line saying why.
        template <typename Handler> void connectNode(TlsStream& stream, Handler handler)
        {
            auto timer = std::make_shared<asio::steady_timer>(m_io, connectTimeout);
            // Set once the outcome is known: a timer that expired in the same turn must not close
            // the connection that has just been handed over.
            auto settled = std::make_shared<bool>(false);
            timer->async_wait([&stream, settled](std::error_code ec) {
                if (!ec && !*settled) {
                    stream.close();
                }
            });
            stream.socket().async_connect(
                m_node, [this, &stream, timer, settled, handler = std::move(handler)](std::error_code ec) mutable {
                    if (ec) {
                        *settled = true;
                        timer->cancel();
                        return handler(connectError(ec, timer->expiry() <= asio::steady_timer::clock_type::now()));
                    }
                    std::error_code ignored;
                    stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
                    stream.handshake([this, timer, settled, handler = std::move(handler)](std::string error) mutable {
                        *settled = true;
                        const bool late = timer->expiry() <= asio::steady_timer::clock_type::now();
                        timer->cancel();
                        if (!error.empty() && late) {
                            error = "the TLS handshake with " + nodeName() + " timed out";
                        }
                        handler(std::move(error));
                    });
                });
        }

        // Prepares a socket for a direct connection; false when there is no way out that avoids
        // the tunnel.
        bool prepareDirect(asio::ip::tcp::socket& socket);
        bool prepareDirect(asio::ip::udp::socket& socket);
        void setDirectInterface(std::string name) { m_directInterface = std::move(name); }

        static constexpr auto connectTimeout = std::chrono::seconds(8);

    private:
        std::string connectError(std::error_code ec, bool late) const;
        bool bindDirect(int fd);

        asio::io_context& m_io;
        const Config& m_config;
        asio::ip::tcp::endpoint m_node;
        std::string m_hash;
        TlsContext m_tls;
        std::string m_directInterface;
    };
}
