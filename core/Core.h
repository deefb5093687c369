#pragma once

#include "Config.h"
#include "Dialer.h"
#include "DnsCache.h"
#include "GeoIp.h"
#include "Nat.h"
#include "NodeWatch.h"
#include "PacketPump.h"
#include "Routes.h"
#include "Rules.h"
#include "TcpRelay.h"
#include "TunDevice.h"
#include "UdpRelay.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace vantrel
{
    // The whole run: one TLS handshake with the node first, then the block, the tunnel and its
    // routes, then the relays until a termination signal, then everything but the block removed.
    // The block outlives the run for a moment (see releaseDelay) so that a switch to another core
    // leaks nothing; a core killed outright leaves it standing until the next start or a cleanup.
    class Core final
    {
    public:
        Core(asio::io_context& io, const Config& config, Ip4 nodeIp);
        ~Core();
        Core(const Core&) = delete;
        Core& operator=(const Core&) = delete;

        void start();
        // The signal that ended the run, or 0 when it ended on its own.
        int signal() const { return m_signal; }
        int exitCode() const { return m_exitCode; }
        // Whether the run leaves a block standing that someone must release.
        bool leavesBlock() const { return m_blocked; }

        // How long the block outlives a run that ends, unless a new core takes it over.
        static constexpr auto releaseDelay = std::chrono::milliseconds(3000);

    private:
        void onSignal(int number);
        void checkPassword();
        void readCheckAnswer();
        void checked(std::error_code ec);
        void setUp();
        // Which path TCP takes, as the running line says it; empty after a failed start.
        std::string redirectTcp();
        void fail(const std::string& line);
        void tearDown();
        void housekeeping();
        void watchNetwork();
        void loadRules();
        void networkChanged();

        asio::io_context& m_io;
        const Config& m_config;
        Ip4 m_nodeIp;
        asio::signal_set m_signals;
        asio::steady_timer m_timer;
        asio::steady_timer m_settle;
        Dialer m_dialer;
        NodeWatch m_watch;
        std::unique_ptr<Routes> m_routes;
        std::unique_ptr<TunDevice> m_tun;
        SharedNat m_nat{10000, 65000};
        std::optional<asio::posix::stream_descriptor> m_eventStream;
        std::optional<RouteInfo> m_nodePath;
        std::optional<TlsStream> m_probe;
        std::unique_ptr<PacketPump> m_pump;
        std::unique_ptr<TcpRelay> m_tcp;
        std::unique_ptr<UdpRelay> m_udp;
        // The rules on countries and names, with what they read from the core's own data files,
        // and the names the core's DNS answers gave.
        GeoIp m_geo;
        std::unique_ptr<Rules> m_rules;
        DnsCache m_names;
        std::string m_checkRequest;
        std::vector<std::uint8_t> m_checkAnswer;
        std::size_t m_checkUsed = 0;
        bool m_checkTimedOut = false;
        std::size_t m_sessionsAtLastTrim = 0;
        int m_signal = 0;
        int m_exitCode = 0;
        bool m_down = false;
        bool m_blocked = false;
        bool m_settling = false;
        bool m_running = false; // the tunnel carries: node outcomes are the watch's news
    };
}
