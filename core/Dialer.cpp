#include "Dialer.h"

#include "Trojan.h"

#include <sys/socket.h>

namespace vantrel
{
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

    std::string Dialer::connectError(std::error_code ec, bool late) const
    {
        if (late || ec == asio::error::operation_aborted || ec == asio::error::timed_out) {
            return "the node " + nodeName() + " is unreachable: no answer within "
                + std::to_string(connectTimeout.count()) + " s";
        }
        if (ec == asio::error::connection_refused) {
            return "the node " + nodeName() + " refused the connection";
        }
        return "the node " + nodeName() + " is unreachable: " + ec.message();
    }

    bool Dialer::bindDirect(int fd)
    {
        if (m_directInterface.empty()) {
            return false;
        }
        return setsockopt(
                   fd, SOL_SOCKET, SO_BINDTODEVICE, m_directInterface.c_str(), socklen_t(m_directInterface.size()))
            == 0;
    }

    bool Dialer::prepareDirect(asio::ip::tcp::socket& socket)
    {
        std::error_code ec;
        socket.open(asio::ip::tcp::v4(), ec);
        if (ec || !bindDirect(int(socket.native_handle()))) {
            return false;
        }
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        return true;
    }

    bool Dialer::prepareDirect(asio::ip::udp::socket& socket)
    {
        std::error_code ec;
        socket.open(asio::ip::udp::v4(), ec);
        if (ec || !bindDirect(int(socket.native_handle()))) {
            return false;
        }
        socket.non_blocking(true, ec);
        return true;
    }
}
