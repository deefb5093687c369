#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel
{
    // An IPv4 address in host byte order.
    using Ip4 = std::uint32_t;

    std::optional<Ip4> parseIp4(std::string_view text);
    std::string formatIp4(Ip4 address);

    struct Cidr
    {
        Ip4 network = 0;
        int length = 0;

        bool contains(Ip4 address) const
        {
            return length == 0 || (address >> (32 - length)) == (network >> (32 - length));
        }
        static std::optional<Cidr> parse(std::string_view text);
    };

    // The ranges that never go through the node: private, loopback, link-local, shared (CGNAT),
    // "this network" and multicast. The documentation ranges are public on purpose.
    bool isPrivate(Ip4 address);

    enum class Outbound
    {
        proxy,
        direct,
        block
    };

    struct Rule
    {
        std::vector<Cidr> ips;
        bool privateRanges = false; // geoip "private"
        bool catchAll = false; // no condition at all
        Outbound outbound = Outbound::proxy;
        std::vector<std::string> countries; // other geoip codes, lower case
        std::vector<std::string> domains; // as written: full:, domain:, keyword: or a bare name
        std::vector<std::string> sites; // geosite categories, lower case
    };

    // How TCP reaches the relay: redirected by the firewall where the platform can (no TUN round
    // trip), else through the TUN device; the tun inbound's tcpPath may force either, to measure.
    enum class TcpPath
    {
        automatic,
        redirect,
        tun
    };

    struct Config
    {
        std::string nodeAddress; // as written: a host name or an IP
        std::optional<Ip4> nodeIp; // the node's IP when the configuration names it
        std::uint16_t nodePort = 0;
        std::string password;
        std::string sni; // the name the node's certificate must carry
        Ip4 tunAddress = 0;
        int tunPrefix = 15;
        int mtu = 1500;
        TcpPath tcpPath = TcpPath::automatic;
        std::vector<Rule> rules;
        // Where every DNS query goes, through the node, and how long each try may take.
        std::vector<Ip4> dnsServers;
        // Where names that a direct rule names are resolved, directly (dns.directServers).
        std::vector<Ip4> directDnsServers;
        int dnsTimeoutMs = 2500;

        // Where traffic to this address goes by the rules on addresses alone: the first that
        // matches, else the node. Rules (Rules.h) adds countries and names.
        Outbound route(Ip4 address) const;
    };

    struct ConfigError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    // Throws ConfigError with one line that says what is wrong.
    Config parseConfig(const nlohmann::json& document);
    Config loadConfig(const std::string& path);
}
