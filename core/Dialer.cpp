/*
 * Prepares sockets for the node and turns error codes into the line a user reads. A connection
 * starts in connectNode, which gets its socket from openNodeSocket before connecting and
 * handshaking. Its outcomes, and the errors streamEnded lets through, reach the one observer by
 * way of report. The describe function changes no state.
 */
#include "Dialer.h"

#include "Netlink.h"
#include "Trojan.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vantrel
{
    // Both io and config are kept by reference and must outlive this object. The endpoint and the
    // password hash are computed here once, so a later change to the config's port or password
    // does not reach them.
    Dialer::Dialer(asio::io_context& io, const Config& config, Ip4 nodeIp)
        : m_io(io)
        , m_config(config)
        , m_node(asio::ip::address_v4(nodeIp), config.nodePort)
        , m_hash(trojan::passwordHash(config.password))
        , m_tls(config.sni)
    {
    }

    std::string Dialer::nodeName() const
    {
        return m_config.nodeAddress + " (" + m_node.address().to_string() + ":" + std::to_string(m_node.port()) + ")";
    }

    std::string Dialer::describe(std::error_code error) const
    {
        // An error number has a meaning only within its category, so the category is settled
        // before the value is read; the cast to CoreError below holds for coreCategory alone.
        const auto& category = error.category();
        if (category == certificateCategory()) {
            return "certificate not trusted for " + m_tls.serverName() + ": " + error.message();
        }
        if (category == tlsCategory()) {
            return "TLS handshake refused: " + error.message();
        }
        if (category == handshakeSystemCategory()) {
            return "TLS handshake failed: " + error.message();
        }
        if (category == coreCategory()) {
            switch (CoreError(error.value())) {
            case CoreError::nodeTimedOut:
                return "the node " + nodeName() + " is unreachable: no answer within "
                    + std::to_string((m_nodeLost ? lostConnectTimeout : connectTimeout).count()) + " s";
            case CoreError::handshakeTimedOut:
                return "the TLS handshake with " + nodeName() + " timed out";
            case CoreError::handshakeClosed:
                return "TLS handshake refused: the node closed the connection";
            case CoreError::handshakeCutOff:
                return "the TLS handshake was cut off: the connection was closed";
            case CoreError::outOfMemory:
                return "cannot make a TLS session: out of memory";
            case CoreError::firewallRefused:
                break; // not the dialer's
            }
        }
        // Comparing with std::errc goes by condition, so the system category's ECONNREFUSED
        // matches here. Errors not named above fall through to the last line with the system's own
        // text.
        if (error == std::errc::connection_refused) {
            return "the node " + nodeName() + " refused the connection";
        }
        return "the node " + nodeName() + " is unreachable: " + error.message();
    }

    void Dialer::streamEnded(const TlsStream& stream, std::error_code ec)
    {
        // What a dead path or a silent node looks like; a node that closes or resets a connection
        // is alive.
        if (ec == asio::error::timed_out || ec == asio::error::host_unreachable
            || ec == asio::error::network_unreachable || ec == asio::error::network_down) {
            // A connection that the keepalive or TCP_USER_TIMEOUT from openNodeSocket ends arrives
            // here as timed_out.
            report(ec, stream.opened());
        }
    }

    bool Dialer::mark(int fd)
    {
        const std::uint32_t value = socketMark;
        // The kernel refuses a mark to a process without the needed capability. The caller reads
        // errno for the reason, so nothing may run in between.
        return setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) == 0;
    }

    std::error_code Dialer::openNodeSocket(asio::ip::tcp::socket& socket)
    {
        std::error_code ec;
        socket.open(asio::ip::tcp::v4(), ec);
        if (ec) {
            return ec;
        }
        const int fd = int(socket.native_handle());
        // The mark has to be set before connecting, since the route is chosen then; an unmarked
        // first packet could be sent into the tunnel.
        if (!mark(fd)) {
            return {errno, std::system_category()};
        }
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        // A node that goes silent (a dead path, a sleeping machine's stale connection) is noticed
        // within about 11 s by the keepalive, and data it never acknowledges within 10 s ends the
        // connection, so nothing hangs on it.
        const int on = 1;
        // Seconds of silence before the first probe. Three probes 2 s apart follow, so 5 + 3 × 2 =
        // 11 s. The results of these calls are not checked: a refused option does not stop the
        // connection.
        const int idle = 5;
        const int interval = 2;
        const int probes = 3;
        // In milliseconds, unlike the three values above, which are in seconds.
        const unsigned int unacknowledgedMs = 10000;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
        return {};
    }
}
