#pragma once

#include "Config.h"
#include "Errors.h"
#include "Tls.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace vantrel
{
    // Opens the core's own connections: TLS to the node, and plain sockets for what goes direct.
    // Neither may loop back into the tunnel: each carries the core's mark, which the routing rules
    // send by the machine's own routes, so they follow the network as it changes.
    class Dialer final
    {
    public:
        Dialer(asio::io_context& io, const Config& config, Ip4 nodeIp);

        const Config& config() const { return m_config; }
        const std::string& passwordHash() const { return m_hash; }
        const TlsContext& tls() const { return m_tls; }
        std::string nodeName() const;

        // Connects and handshakes within the time limit: handler(std::error_code); describe()
        // makes the one line a user reads of it.
        template <typename Handler> void connectNode(TlsStream& stream, Handler handler)
        {
            auto timer = std::make_shared<asio::steady_timer>(m_io, m_nodeLost ? lostConnectTimeout : connectTimeout);
            stream.setOpened(std::chrono::steady_clock::now());
            // Set once the outcome is known: a timer that expired in the same turn must not close
            // the connection that has just been handed over.
            auto settled = std::make_shared<bool>(false);
            timer->async_wait([&stream, settled](std::error_code ec) {
                if (!ec && !*settled) {
                    stream.close();
                }
            });
            if (const std::error_code ec = openNodeSocket(stream.socket())) {
                *settled = true;
                timer->cancel();
                return asio::post(m_io, [handler = std::move(handler), ec]() mutable { handler(ec); });
            }
            stream.socket().async_connect(
                m_node, [this, &stream, timer, settled, handler = std::move(handler)](std::error_code ec) mutable {
                    if (ec) {
                        *settled = true;
                        timer->cancel();
                        const bool late = timer->expiry() <= asio::steady_timer::clock_type::now();
                        // Closed by the core before the limit: nothing was learnt of the node.
                        const bool ownClose = !late && ec == asio::error::operation_aborted;
                        if (late || ec == asio::error::operation_aborted || ec == asio::error::timed_out) {
                            ec = CoreError::nodeTimedOut;
                        }
                        if (!ownClose) {
                            report(ec, stream.opened());
                        }
                        return handler(ec);
                    }
                    stream.handshake([this, &stream, timer, settled, handler = std::move(handler)](std::error_code error) mutable {
                        *settled = true;
                        const bool late = timer->expiry() <= asio::steady_timer::clock_type::now();
                        timer->cancel();
                        if (error && late) {
                            error = CoreError::handshakeTimedOut;
                        }
                        // A handshake the core cut off (an application gone, the connections a
                        // network move reset) says nothing of the node.
                        if (error != CoreError::handshakeCutOff) {
                            report(error, stream.opened());
                        }
                        handler(error);
                    });
                });
        }

        // Opens a socket for a direct connection, marked as the core's own; false when it cannot
        // be kept out of the tunnel.
        template <typename Socket> bool prepareDirect(Socket& socket)
        {
            std::error_code ec;
            socket.open(typename Socket::protocol_type(Socket::protocol_type::v4()), ec);
            if (ec || !mark(int(socket.native_handle()))) {
                return false;
            }
            socket.non_blocking(true, ec);
            if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
                socket.set_option(asio::ip::tcp::no_delay(true), ec);
            }
            return true;
        }
        // Hears every node connection's outcome (no error: it worked), and every established one
        // that the network broke, with when that connection was opened.
        using Observer = std::function<void(std::error_code, std::chrono::steady_clock::time_point)>;
        void setObserver(Observer observer) { m_observer = std::move(observer); }
        // The one line a user reads of a node connection's failure.
        std::string describe(std::error_code error) const;
        // An established node connection ended with this error.
        void streamEnded(const TlsStream& stream, std::error_code ec);

        // While the node is lost, connections give up sooner, so that one opened just before the
        // node comes back does not wait out the whole limit.
        void setNodeLost(bool lost) { m_nodeLost = lost; }

        static constexpr auto connectTimeout = std::chrono::seconds(8);
        static constexpr auto lostConnectTimeout = std::chrono::seconds(2);

    private:
        void report(std::error_code error, std::chrono::steady_clock::time_point opened)
        {
            if (m_observer) {
                m_observer(error, opened);
            }
        }
        static bool mark(int fd);
        std::error_code openNodeSocket(asio::ip::tcp::socket& socket);
        bool m_nodeLost = false;
        Observer m_observer;

        asio::io_context& m_io;
        const Config& m_config;
        asio::ip::tcp::endpoint m_node;
        std::string m_hash;
        TlsContext m_tls;
    };
}
