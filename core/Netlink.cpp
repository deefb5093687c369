/*
 * Speaks rtnetlink to the kernel, to set addresses, links, routes and policy rules and to read
 * routes and rules back. Changes are built by start and addValue and sent by Netlink::request,
 * which waits for an acknowledgement; listings go through dump, and both rest on exchange. A
 * Netlink's calls share one blocking socket and one sequence counter, so they must run one at a
 * time. Routes and rules added here carry routeTag, by which removeTagged finds them again.
 * NetlinkEvents listens on a socket of its own, which keeps notifications apart from answers.
 */
#include "Netlink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel
{
    namespace
    {
        // One request as the kernel reads it: header, body, attributes. The union is as large as
        // its largest body, so after a shorter one the attributes start inside the union, not at
        // the attributes member; nlmsg_len says where the next one goes.
        struct Message
        {
            nlmsghdr header;
            union {
                rtmsg route;
                ifaddrmsg address;
                ifinfomsg link;
                fib_rule_hdr rule;
            };
            char attributes[256];
        };

        std::error_code lastError()
        {
            return {errno, std::system_category()};
        }

        // Appends an attribute; the whole message is the region written, so no write leaves it.
        void addAttribute(Message& message, unsigned short type, const void* data, std::size_t size)
        {
            char* base = reinterpret_cast<char*>(&message);
            // Attributes start on 4-byte boundaries, though a payload may be shorter. A one-byte
            // value added to a 28-byte message goes in at 28 with a length of 5, and the message
            // grows by the padded 8 to 36.
            const std::size_t at = NLMSG_ALIGN(message.header.nlmsg_len);
            if (at + RTA_LENGTH(size) > sizeof message) {
                return;
            }
            rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(size)), type};
            std::memcpy(base + at, &attribute, sizeof attribute);
            std::memcpy(base + at + RTA_LENGTH(0), data, size);
            message.header.nlmsg_len = std::uint32_t(at + RTA_ALIGN(RTA_LENGTH(size)));
        }

        // The payload is exactly sizeof(T) bytes, so the argument's type picks the width the
        // kernel sees: routeTag goes out as one byte, a table number as four.
        template <typename T> void addValue(Message& message, unsigned short type, T value)
        {
            addAttribute(message, type, &value, sizeof value);
        }

        template <typename Body> Message start(unsigned short type, unsigned short flags)
        {
            Message message{};
            message.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
            message.header.nlmsg_type = type;
            message.header.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | flags);
            return message;
        }

        std::uint32_t net(Ip4 address)
        {
            return htonl(address);
        }

        int addressSize(unsigned char family)
        {
            return family == AF_INET6 ? 16 : 4;
        }

        // Sends the message and reads the kernel's answers that carry its sequence number, handing
        // each to take until take says it was the last one.
        template <typename Take> std::error_code exchange(int fd, const nlmsghdr* message, Take take)
        {
            // The constructor does not report a socket it could not open; the failure comes out
            // here, at the first request.
            if (fd < 0) {
                return std::make_error_code(std::errc::bad_file_descriptor);
            }
            if (send(fd, message, message->nlmsg_len, 0) < 0) {
                return lastError();
            }
            // A whole dump of a full routing table comes in pieces of up to this size.
            alignas(nlmsghdr) char buffer[32768];
            for (;;) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return lastError();
                }
                int length = int(got);
                for (auto* answer = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(answer, length);
                     answer = NLMSG_NEXT(answer, length)) {
                    // An answer with another number is left over from an earlier exchange that
                    // stopped before reading everything; taking it would give this request the
                    // wrong result.
                    if (answer->nlmsg_seq == message->nlmsg_seq && take(answer)) {
                        return {};
                    }
                }
            }
        }

        // Walks the attributes of a route or rule message (both bodies are 12 bytes).
        template <typename Body, typename Visit> void forEachAttribute(const nlmsghdr* header, Visit visit)
        {
            // What is left for attributes once header and body are taken off: a 52-byte route
            // message leaves 52 - 28 = 24. RTA_OK checks each attribute against the rest, so one
            // that claims more ends the walk.
            int length = int(header->nlmsg_len) - int(NLMSG_LENGTH(sizeof(Body)));
            auto* attribute = reinterpret_cast<const rtattr*>(
                static_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(Body)));
            for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                visit(attribute);
            }
        }

        // Runs a dump request and hands each answer of the wanted type to visit.
        template <typename Body, typename Visit>
        bool dump(int fd, std::uint32_t sequence, unsigned short type, unsigned char family, Visit visit)
        {
            Message message = start<Body>(type, NLM_F_DUMP);
            message.header.nlmsg_seq = sequence;
            // rtmsg and fib_rule_hdr both begin with the family.
            message.route.rtm_family = family;
            const unsigned short wanted = type == RTM_GETRULE ? RTM_NEWRULE : RTM_NEWROUTE;
            bool complete = false;
            const std::error_code failure = exchange(fd, &message.header, [&](const nlmsghdr* answer) {
                if (answer->nlmsg_type == wanted) {
                    visit(answer);
                    return false;
                }
                // Only NLMSG_DONE means the list is whole. An NLMSG_ERROR also ends the reading
                // but leaves complete false, so dump returns false although visit may already have
                // run for some items.
                complete = answer->nlmsg_type == NLMSG_DONE;
                return complete || answer->nlmsg_type == NLMSG_ERROR;
            });
            return !failure && complete;
        }

        // A copy, into a removal, of the attributes that say which route or rule it is.
        template <typename Body>
        void copyAttributes(const nlmsghdr* answer, Message& message, std::initializer_list<unsigned short> types)
        {
            forEachAttribute<Body>(answer, [&](const rtattr* attribute) {
                if (std::find(types.begin(), types.end(), attribute->rta_type) != types.end()) {
                    addAttribute(message, attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
                }
            });
        }

        bool ruleIsOurs(const nlmsghdr* answer)
        {
            bool ours = false;
            forEachAttribute<fib_rule_hdr>(answer, [&](const rtattr* attribute) {
                if (attribute->rta_type == FRA_PROTOCOL && RTA_PAYLOAD(attribute) >= 1) {
                    ours = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) == routeTag;
                }
            });
            return ours;
        }

        // The table a route message names: the attribute when there is one, else the header's.
        std::uint32_t tableOf(const nlmsghdr* answer)
        {
            // The header's field is one byte, so a table number above 255 can only come in
            // RTA_TABLE.
            std::uint32_t table = static_cast<const rtmsg*>(NLMSG_DATA(answer))->rtm_table;
            forEachAttribute<rtmsg>(answer, [&](const rtattr* attribute) {
                if (attribute->rta_type == RTA_TABLE) {
                    std::memcpy(&table, RTA_DATA(attribute), 4);
                }
            });
            return table;
        }
    }

    Netlink::Netlink()
    {
        m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    }

    Netlink::~Netlink()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    std::error_code Netlink::request(void* data)
    {
        auto* header = static_cast<nlmsghdr*>(data);
        header->nlmsg_seq = ++m_sequence;
        // Makes the kernel answer even when all went well; without it a successful change would
        // bring no answer and exchange would go on waiting.
        header->nlmsg_flags |= NLM_F_ACK;
        std::error_code verdict;
        const std::error_code failure = exchange(m_fd, header, [&](const nlmsghdr* answer) {
            if (answer->nlmsg_type != NLMSG_ERROR) {
                return false;
            }
            // An acknowledgement is an NLMSG_ERROR with error 0. A refusal carries a negative
            // errno: -17 becomes 17, EEXIST.
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
            verdict = error == 0 ? std::error_code() : std::error_code(error, std::system_category());
            return true;
        });
        // A socket failure goes first, since verdict is then still empty and would read as
        // success.
        return failure ? failure : verdict;
    }

    std::error_code Netlink::addAddress(int interfaceIndex, Ip4 address, int prefix)
    {
        // Create and replace together let the call be repeated: an address already on the link is
        // updated instead of refused with EEXIST.
        Message message = start<ifaddrmsg>(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
        message.address.ifa_family = AF_INET;
        message.address.ifa_prefixlen = static_cast<unsigned char>(prefix);
        message.address.ifa_scope = RT_SCOPE_UNIVERSE;
        message.address.ifa_index = static_cast<unsigned>(interfaceIndex);
        // No route for the tunnel's own network in the main table: the machine's own routes stay
        // as they were, and the core's marked sockets must never find the tunnel there.
        addValue(message, IFA_FLAGS, std::uint32_t(IFA_F_NOPREFIXROUTE));
        addValue(message, IFA_LOCAL, net(address));
        addValue(message, IFA_ADDRESS, net(address));
        return request(&message);
    }

    std::error_code Netlink::setUp(int interfaceIndex, int mtu)
    {
        Message message = start<ifinfomsg>(RTM_NEWLINK, 0);
        message.link.ifi_family = AF_UNSPEC;
        message.link.ifi_index = interfaceIndex;
        message.link.ifi_flags = IFF_UP;
        // The mask of flags to touch: only IFF_UP changes, and the link's other flags stay as they
        // are.
        message.link.ifi_change = IFF_UP;
        addValue(message, IFLA_MTU, static_cast<std::uint32_t>(mtu));
        return request(&message);
    }

    namespace
    {
        // The one place a route message of ours is laid out, for adding and for removing.
        Message routeMessage(unsigned short type, unsigned short flags, std::uint32_t table, const RouteEntry& route)
        {
            Message message = start<rtmsg>(type, flags);
            message.route.rtm_family = route.family;
            message.route.rtm_dst_len = static_cast<unsigned char>(route.prefix);
            // The header field holds one byte: table 247 fits, while 1000 is sent as
            // RT_TABLE_UNSPEC here and in full in RTA_TABLE below.
            message.route.rtm_table = static_cast<unsigned char>(table < 256 ? table : std::uint32_t(RT_TABLE_UNSPEC));
            message.route.rtm_protocol = routeTag;
            // For a removal RT_SCOPE_NOWHERE works as a wildcard, so the route is found whatever
            // its scope. An added route has link scope because it has no gateway.
            message.route.rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_LINK;
            message.route.rtm_type = RTN_UNICAST;
            addValue(message, RTA_TABLE, table);
            // A default route is told by its prefix length of 0 alone. Otherwise the first 4 bytes
            // of destination are sent for IPv4 and all 16 for IPv6.
            if (route.prefix > 0) {
                addAttribute(message, RTA_DST, route.destination.data(), std::size_t(addressSize(route.family)));
            }
            if (route.interfaceIndex) {
                addValue(message, RTA_OIF, static_cast<std::uint32_t>(route.interfaceIndex));
            }
            return message;
        }
    }

    std::error_code Netlink::addRoute(std::uint32_t table, const RouteEntry& route)
    {
        Message message = routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, table, route);
        return request(&message);
    }

    std::error_code Netlink::deleteRoute(std::uint32_t table, const RouteEntry& route)
    {
        // Needs the table and entry that addRoute was given. The tag goes in as the protocol here
        // too, so a like route that something else added does not match.
        Message message = routeMessage(RTM_DELROUTE, 0, table, route);
        return request(&message);
    }

    std::error_code Netlink::addRule(const PolicyRule& rule)
    {
        Message message = start<fib_rule_hdr>(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
        message.rule.family = rule.family;
        message.rule.action = rule.table ? FR_ACT_TO_TBL : FR_ACT_UNREACHABLE;
        message.rule.table
            = static_cast<unsigned char>(rule.table && rule.table < 256 ? rule.table : std::uint32_t(RT_TABLE_UNSPEC));
        addValue(message, FRA_PRIORITY, rule.priority);
        // The tag ruleIsOurs looks for; without it removeTagged and hasTaggedRules would pass the
        // rule over.
        addValue(message, FRA_PROTOCOL, routeTag);
        if (rule.table) {
            addValue(message, FRA_TABLE, rule.table);
        }
        // An optional rather than 0 for any, so a rule can also ask for mark 0. The full mask
        // compares all 32 bits.
        if (rule.mark) {
            addValue(message, FRA_FWMARK, *rule.mark);
            addValue(message, FRA_FWMASK, ~std::uint32_t(0));
        }
        if (rule.ipProtocol) {
            addValue(message, FRA_IP_PROTO, rule.ipProtocol);
        }
        // The kernel takes a range that includes both ends, so a single port is sent twice: 53
        // becomes 53 to 53.
        if (rule.port) {
            addValue(message, FRA_DPORT_RANGE, fib_rule_port_range{rule.port, rule.port});
        }
        return request(&message);
    }

    int Netlink::removeTagged(bool routes, bool rules)
    {
        // Removals are only collected during the dumps and sent afterwards: request uses the same
        // socket, and its exchange would swallow the rest of a listing still being read.
        std::vector<Message> doomed;
        if (routes) {
            dump<rtmsg>(m_fd, ++m_sequence, RTM_GETROUTE, AF_UNSPEC, [&](const nlmsghdr* answer) {
                const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(answer));
                if (route->rtm_protocol != routeTag) {
                    return;
                }
                Message message = start<rtmsg>(RTM_DELROUTE, 0);
                message.route = *route;
                message.route.rtm_scope = RT_SCOPE_NOWHERE;
                // Table, interface, gateway and metric tell apart routes to the same destination.
                // A default route brings no RTA_DST; the prefix length of 0 in the copied header
                // stands for it.
                copyAttributes<rtmsg>(answer, message, {RTA_DST, RTA_TABLE, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY});
                doomed.push_back(message);
            });
        }
        if (rules) {
            dump<fib_rule_hdr>(m_fd, ++m_sequence, RTM_GETRULE, AF_UNSPEC, [&](const nlmsghdr* answer) {
                if (!ruleIsOurs(answer)) {
                    return;
                }
                Message message = start<fib_rule_hdr>(RTM_DELRULE, 0);
                message.rule = *static_cast<const fib_rule_hdr*>(NLMSG_DATA(answer));
                copyAttributes<fib_rule_hdr>(answer, message,
                    {FRA_PRIORITY, FRA_TABLE, FRA_FWMARK, FRA_FWMASK, FRA_IP_PROTO, FRA_DPORT_RANGE, FRA_PROTOCOL});
                doomed.push_back(message);
            });
        }
        int removed = 0;
        for (Message& message : doomed) {
            if (!request(&message)) {
                ++removed;
            }
        }
        return removed;
    }

    bool Netlink::hasTaggedRules()
    {
        bool found = false;
        dump<fib_rule_hdr>(m_fd, ++m_sequence, RTM_GETRULE, AF_UNSPEC, [&](const nlmsghdr* answer) {
            // The walk goes on after a hit, so that the whole dump is read off the socket and
            // nothing of it is left for the next request.
            found = found || ruleIsOurs(answer);
        });
        return found;
    }

    std::vector<RouteEntry> Netlink::tableRoutes(unsigned char family, std::uint32_t table, bool connectedOnly)
    {
        std::vector<RouteEntry> routes;
        dump<rtmsg>(m_fd, ++m_sequence, RTM_GETROUTE, family, [&](const nlmsghdr* answer) {
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(answer));
            // The request names only a family, so routes of other tables come in as well and are
            // sorted out here, along with local, broadcast and other types that are not unicast.
            if (route->rtm_family != family || route->rtm_type != RTN_UNICAST || tableOf(answer) != table) {
                return;
            }
            // What the kernel made from an address on a link: the networks the machine is on.
            // Routes that DHCP or a router advertisement pushed are not; nor is anything via a
            // gateway.
            if (connectedOnly && route->rtm_protocol != RTPROT_KERNEL) {
                return;
            }
            RouteEntry entry;
            entry.family = family;
            entry.prefix = route->rtm_dst_len;
            bool viaGateway = false;
            forEachAttribute<rtmsg>(answer, [&](const rtattr* attribute) {
                if (attribute->rta_type == RTA_DST && RTA_PAYLOAD(attribute) == std::size_t(addressSize(family))) {
                    std::memcpy(entry.destination.data(), RTA_DATA(attribute), RTA_PAYLOAD(attribute));
                } else if (attribute->rta_type == RTA_OIF) {
                    std::memcpy(&entry.interfaceIndex, RTA_DATA(attribute), sizeof(int));
                } else if (attribute->rta_type == RTA_GATEWAY || attribute->rta_type == RTA_VIA
                    || attribute->rta_type == RTA_MULTIPATH) {
                    // RTA_VIA is a gateway that may be of another address family, and
                    // RTA_MULTIPATH a list of next hops; neither is a network directly on one
                    // link.
                    viaGateway = true;
                }
            });
            if (connectedOnly && (viaGateway || !entry.interfaceIndex)) {
                return;
            }
            routes.push_back(entry);
        });
        return routes;
    }

    std::optional<RouteInfo> Netlink::routeTo(Ip4 address, std::uint32_t mark)
    {
        // Without the dump flag the kernel looks up one address and answers with the single route
        // it would pick, policy rules and mark taken into account.
        Message message = start<rtmsg>(RTM_GETROUTE, 0);
        message.route.rtm_family = AF_INET;
        message.route.rtm_dst_len = 32;
        addValue(message, RTA_DST, net(address));
        if (mark) {
            addValue(message, RTA_MARK, mark);
        }
        message.header.nlmsg_seq = ++m_sequence;
        std::optional<RouteInfo> found;
        exchange(m_fd, &message.header, [&](const nlmsghdr* answer) {
            // The first answer ends the wait. One that is not a route is the kernel's error, for
            // instance that the network is unreachable, and found stays empty.
            if (answer->nlmsg_type != RTM_NEWROUTE) {
                return true;
            }
            RouteInfo info;
            info.local = static_cast<const rtmsg*>(NLMSG_DATA(answer))->rtm_type == RTN_LOCAL;
            forEachAttribute<rtmsg>(answer, [&](const rtattr* attribute) {
                std::uint32_t raw = 0;
                if ((attribute->rta_type == RTA_GATEWAY || attribute->rta_type == RTA_PREFSRC)
                    && RTA_PAYLOAD(attribute) == 4) {
                    std::memcpy(&raw, RTA_DATA(attribute), 4);
                    (attribute->rta_type == RTA_GATEWAY ? info.gateway : info.source) = ntohl(raw);
                } else if (attribute->rta_type == RTA_OIF) {
                    std::memcpy(&info.interfaceIndex, RTA_DATA(attribute), sizeof(int));
                }
            });
            found = info;
            return true;
        });
        return found;
    }

    NetlinkEvents::NetlinkEvents()
    {
        m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (m_fd < 0) {
            return;
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        // Binding joins the groups. After a failure the descriptor is set to -1, so that the
        // destructor does not close the same number again and fd() shows that there is nothing to
        // wait on.
        if (bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    NetlinkEvents::~NetlinkEvents()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    // Reads until the queue is empty, so one readable turn covers a burst of events, and sums them
    // up in one result: two tagged route changes and one foreign one give true.
    bool NetlinkEvents::drain()
    {
        bool news = false;
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0) {
                // ENOBUFS: events were lost while the core was busy; something changed.
                if (errno == ENOBUFS) {
                    news = true;
                    continue;
                }
                if (errno == EINTR) {
                    continue;
                }
                // An empty queue ends up here as EAGAIN, and so does a descriptor of -1, with news
                // still false.
                return news;
            }
            if (got == 0) {
                return news;
            }
            int length = int(got);
            for (auto* event = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(event, length);
                 event = NLMSG_NEXT(event, length)) {
                // Only route messages have an rtmsg body, so the protocol may be read only after
                // this test; link and address events count as news as they are.
                const bool routeEvent = event->nlmsg_type == RTM_NEWROUTE || event->nlmsg_type == RTM_DELROUTE;
                // The core's own route changes echo back here: they are not news.
                if (routeEvent && static_cast<const rtmsg*>(NLMSG_DATA(event))->rtm_protocol == routeTag) {
                    continue;
                }
                news = true;
            }
        }
    }
}
