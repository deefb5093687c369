// The block's guard through libnftables: nftables' own language handed to the library, which
// makes and checks the netlink messages. One text, one transaction. The library is the system's,
// opened at run time: a core without it cannot make the guard, and says so when it starts.
#include "Errors.h"
#include "Firewall.h"

#include <arpa/inet.h>
#include <cstring>
#include <dlfcn.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <malloc.h>
#include <nftables/libnftables.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel
{
    namespace
    {
        std::string formatNetwork(const RouteEntry& network)
        {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(network.family, network.destination.data(), text, sizeof text);
            return std::string(text) + "/" + std::to_string(network.prefix);
        }

        std::string elements(const std::vector<RouteEntry>& networks, unsigned char family)
        {
            // One element per network: the same /64 of link-local on two links is one.
            std::set<std::string> unique;
            for (const RouteEntry& network : networks) {
                if (network.family == family) {
                    unique.insert(formatNetwork(network));
                }
            }
            std::string list;
            for (const std::string& each : unique) {
                list += (list.empty() ? "" : ", ") + each;
            }
            return list.empty() ? std::string() : " elements = { " + list + " };";
        }
    }

    std::string Firewall::ruleset() const
    {
        const std::string table = std::string("inet ") + tableName;
        std::string text;
        // Made, deleted and made again in one transaction: the old table (a crashed core's, or
        // this one's before the tunnel existed) is replaced without a moment in between.
        text += "table " + table + "\n";
        text += "delete table " + table + "\n";
        text += "table " + table + " {\n";
        text += "  comment \"vantrel: the block, with the rules of routing protocol 247\"\n";
        text += "  set lan4 { type ipv4_addr; flags interval; auto-merge;" + elements(m_lan, AF_INET) + " }\n";
        text += "  set lan6 { type ipv6_addr; flags interval; auto-merge;" + elements(m_lan, AF_INET6) + " }\n";
        text += "  chain output {\n";
        text += "    type filter hook output priority filter; policy drop;\n";
        text += "    oifname \"lo\" accept\n";
        text += "    meta mark " + std::to_string(socketMark) + " accept\n";
        if (!m_tunnel.empty()) {
            text += "    oifname \"" + m_tunnel + "\" accept\n";
        }
        // The machine must still get and keep an address and find its neighbours; multicast
        // listener reports belong with neighbour discovery, which snooping switches need them for.
        text += "    udp sport 68 udp dport 67 accept\n";
        text += "    udp sport 546 udp dport 547 accept\n";
        text += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report,"
                " mld2-listener-report } accept\n";
        // DNS only through the tunnel: a query, or a reset of a late answer, never reaches a
        // resolver on the LAN.
        text += "    tcp dport 53 reject with tcp reset\n";
        text += "    udp dport 53 reject\n";
        // An ICMP error quotes the packet it answers: for a DNS answer that arrived after the
        // application gave up, that is the name and its address.
        text += "    icmp type { destination-unreachable, source-quench, time-exceeded, parameter-problem } drop\n";
        text += "    icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, parameter-problem } drop\n";
        text += "    ip daddr @lan4 accept\n";
        text += "    ip6 daddr @lan6 accept\n";
        // Refused at once, so that applications fail fast rather than wait for a timeout.
        text += "    meta l4proto tcp reject with tcp reset\n";
        text += "    reject with icmpx type admin-prohibited\n";
        text += "  }\n";
        if (!m_tunnel.empty() && m_redirectPort) {
            // Before the filter: the redirected segment leaves on loopback, which the filter lets
            // through. Only what was routed into the tunnel: the rules still decide what is carried.
            text += "  chain tcp_to_relay {\n";
            text += "    type nat hook output priority -100; policy accept;\n";
            text += "    oifname \"" + m_tunnel + "\" meta nfproto ipv4 meta l4proto tcp ct mark set "
                + std::to_string(redirectedMark) + " redirect to :" + std::to_string(m_redirectPort) + "\n";
            text += "  }\n";
        }
        text += "}\n";
        return text;
    }

    std::error_code Firewall::install()
    {
        return run(ruleset());
    }

    std::error_code Firewall::allowTunnel(const std::string& interfaceName)
    {
        m_tunnel = interfaceName;
        return install();
    }

    std::error_code Firewall::setLan(const std::vector<RouteEntry>& networks)
    {
        m_lan = networks;
        return install();
    }

    std::error_code Firewall::redirectTcp(std::uint16_t port)
    {
        forgetRedirected();
        m_redirectPort = port;
        const std::error_code error = install();
        if (error) {
            // The table stands as it was, without the redirect.
            m_redirectPort = 0;
            install();
        }
        return error;
    }

    bool Firewall::present()
    {
        return !run(std::string("list table inet ") + tableName);
    }

    bool Firewall::remove()
    {
        const bool was = present();
        if (was) {
            run(std::string("delete table inet ") + tableName);
        }
        forgetRedirected();
        return was;
    }

    // The kernel keeps a connection's translation for a while after its end (10 s after a reset).
    // A new connection from the same port reuses it while any redirect is in place, and would go
    // to a listener that died with the core that made it: refused at once. So the translations
    // this table made go with the table, and before a new redirect starts.
    void Firewall::forgetRedirected()
    {
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        if (fd < 0) {
            return; // no connection tracking here: nothing was translated
        }
        struct
        {
            nlmsghdr header;
            nfgenmsg family;
            nlattr markAttribute;
            std::uint32_t mark;
            nlattr maskAttribute;
            std::uint32_t mask;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        request.family.nfgen_family = AF_INET;
        request.family.version = NFNETLINK_V0;
        request.markAttribute = {sizeof(nlattr) + sizeof(std::uint32_t), CTA_MARK};
        request.mark = htonl(redirectedMark);
        request.maskAttribute = {sizeof(nlattr) + sizeof(std::uint32_t), CTA_MARK_MASK};
        request.mask = htonl(0xffffffff);
        static_assert(sizeof request == sizeof(nlmsghdr) + sizeof(nfgenmsg) + 2 * (sizeof(nlattr) + 4));
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
            // The acknowledgement: the flush is done when it comes. What it says changes nothing:
            // without tracking, or with nothing marked, there is nothing to forget.
            char answer[256];
            timeval limit{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            [[maybe_unused]] const ssize_t ignored = recv(fd, answer, sizeof answer, 0);
        }
        close(fd);
    }

    std::error_code Firewall::run(const std::string& commands)
    {
        m_lastError.clear();
        // Loaded for each use and let go after it: nftables' library and the five it needs would
        // otherwise stay mapped (and their heap kept) for the whole run, about 3 MiB of a core
        // that is idle most of its life.
        void* library = dlopen("libnftables.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            m_lastError = "libnftables is not installed";
            return make_error_code(CoreError::firewallRefused);
        }
        const auto symbol = [library](const char* name) { return dlsym(library, name); };
        const auto ctxNew = reinterpret_cast<decltype(&nft_ctx_new)>(symbol("nft_ctx_new"));
        const auto ctxFree = reinterpret_cast<decltype(&nft_ctx_free)>(symbol("nft_ctx_free"));
        const auto bufferOutput = reinterpret_cast<decltype(&nft_ctx_buffer_output)>(symbol("nft_ctx_buffer_output"));
        const auto bufferError = reinterpret_cast<decltype(&nft_ctx_buffer_error)>(symbol("nft_ctx_buffer_error"));
        const auto errorBuffer
            = reinterpret_cast<decltype(&nft_ctx_get_error_buffer)>(symbol("nft_ctx_get_error_buffer"));
        const auto runBuffer = reinterpret_cast<decltype(&nft_run_cmd_from_buffer)>(symbol("nft_run_cmd_from_buffer"));
        std::error_code result;
        nft_ctx* context = ctxNew && ctxFree && bufferOutput && bufferError && errorBuffer && runBuffer
            ? ctxNew(NFT_CTX_DEFAULT)
            : nullptr;
        if (!context) {
            m_lastError = "libnftables could not start";
            result = make_error_code(CoreError::firewallRefused);
        } else {
            // Both kept in memory: what nftables prints is for the one line at the edge, not the
            // core's standard output, which the client reads.
            bufferOutput(context);
            bufferError(context);
            if (runBuffer(context, commands.c_str()) != 0) {
                const char* said = errorBuffer(context);
                const std::string text = said ? said : "";
                m_lastError = text.substr(0, text.find('\n'));
                result = make_error_code(CoreError::firewallRefused);
            }
            ctxFree(context);
        }
        dlclose(library);
        malloc_trim(0);
        return result;
    }
}
