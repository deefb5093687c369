#include "Netlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vantrel
{
    namespace
    {
        struct Message
        {
            nlmsghdr header;
            union {
                rtmsg route;
                ifaddrmsg address;
                ifinfomsg link;
            };
            char attributes[256];
        };

        void addAttribute(nlmsghdr* header, unsigned short type, const void* data, std::size_t size)
        {
            auto* attribute
                = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + NLMSG_ALIGN(header->nlmsg_len));
            attribute->rta_type = type;
            attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
            std::memcpy(RTA_DATA(attribute), data, size);
            header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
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

        // Sends the message and reads the kernel's answers that carry its sequence number, handing
        // each to take until take says it was the last one. Empty, or the socket's failure.
        template <typename Take> std::string exchange(int fd, const nlmsghdr* message, Take take)
        {
            if (fd < 0 || send(fd, message, message->nlmsg_len, 0) < 0) {
                return std::string("rtnetlink: ") + std::strerror(errno);
            }
            // A whole dump of a full routing table comes in pieces of up to this size.
            alignas(nlmsghdr) char buffer[32768];
            for (;;) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return std::string("rtnetlink: ") + std::strerror(errno);
                }
                int length = int(got);
                for (auto* answer = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(answer, length);
                     answer = NLMSG_NEXT(answer, length)) {
                    if (answer->nlmsg_seq == message->nlmsg_seq && take(answer)) {
                        return {};
                    }
                }
            }
        }

        // Walks a route message's attributes.
        template <typename Visit> void forEachAttribute(const nlmsghdr* header, Visit visit)
        {
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
            int length = int(header->nlmsg_len) - int(NLMSG_LENGTH(sizeof(rtmsg)));
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                visit(attribute);
            }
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

    std::string Netlink::request(void* data)
    {
        auto* header = static_cast<nlmsghdr*>(data);
        header->nlmsg_seq = ++m_sequence;
        header->nlmsg_flags |= NLM_F_ACK;
        std::string verdict;
        const std::string failure = exchange(m_fd, header, [&](const nlmsghdr* answer) {
            if (answer->nlmsg_type != NLMSG_ERROR) {
                return false;
            }
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
            verdict = error == 0 ? std::string() : std::strerror(error);
            return true;
        });
        return failure.empty() ? verdict : failure;
    }

    std::string Netlink::addAddress(int interfaceIndex, Ip4 address, int prefix)
    {
        Message message = start<ifaddrmsg>(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
        message.address.ifa_family = AF_INET;
        message.address.ifa_prefixlen = static_cast<unsigned char>(prefix);
        message.address.ifa_scope = RT_SCOPE_UNIVERSE;
        message.address.ifa_index = static_cast<unsigned>(interfaceIndex);
        const std::uint32_t raw = net(address);
        addAttribute(&message.header, IFA_LOCAL, &raw, sizeof raw);
        addAttribute(&message.header, IFA_ADDRESS, &raw, sizeof raw);
        return request(&message);
    }

    std::string Netlink::setUp(int interfaceIndex, int mtu)
    {
        Message message = start<ifinfomsg>(RTM_NEWLINK, 0);
        message.link.ifi_family = AF_UNSPEC;
        message.link.ifi_index = interfaceIndex;
        message.link.ifi_flags = IFF_UP;
        message.link.ifi_change = IFF_UP;
        const std::uint32_t raw = static_cast<std::uint32_t>(mtu);
        addAttribute(&message.header, IFLA_MTU, &raw, sizeof raw);
        return request(&message);
    }

    std::string Netlink::addRoute(Ip4 destination, int prefix, int interfaceIndex, std::optional<Ip4> gateway)
    {
        Message message = start<rtmsg>(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
        message.route.rtm_family = AF_INET;
        message.route.rtm_dst_len = static_cast<unsigned char>(prefix);
        message.route.rtm_table = RT_TABLE_MAIN;
        message.route.rtm_protocol = routeTag;
        message.route.rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        message.route.rtm_type = RTN_UNICAST;
        const std::uint32_t raw = net(destination);
        addAttribute(&message.header, RTA_DST, &raw, sizeof raw);
        const std::uint32_t index = static_cast<std::uint32_t>(interfaceIndex);
        addAttribute(&message.header, RTA_OIF, &index, sizeof index);
        if (gateway) {
            const std::uint32_t via = net(*gateway);
            addAttribute(&message.header, RTA_GATEWAY, &via, sizeof via);
        }
        return request(&message);
    }

    std::string Netlink::addUnreachable6(const unsigned char (&destination)[16], int prefix)
    {
        if (access("/proc/sys/net/ipv6", F_OK) != 0) {
            return {};
        }
        Message message = start<rtmsg>(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
        message.route.rtm_family = AF_INET6;
        message.route.rtm_dst_len = static_cast<unsigned char>(prefix);
        message.route.rtm_table = RT_TABLE_MAIN;
        message.route.rtm_protocol = routeTag;
        message.route.rtm_scope = RT_SCOPE_UNIVERSE;
        message.route.rtm_type = RTN_UNREACHABLE;
        addAttribute(&message.header, RTA_DST, destination, 16);
        std::string error = request(&message);
        if (error == std::strerror(EAFNOSUPPORT) || error == std::strerror(EOPNOTSUPP)) {
            return {};
        }
        return error;
    }

    namespace
    {
        // Runs a dump request and hands each answer to visit.
        template <typename Visit> bool dump(int fd, std::uint32_t sequence, unsigned char family, Visit visit)
        {
            Message message = start<rtmsg>(RTM_GETROUTE, NLM_F_DUMP);
            message.header.nlmsg_seq = sequence;
            message.route.rtm_family = family;
            bool complete = false;
            const std::string failure = exchange(fd, &message.header, [&](const nlmsghdr* answer) {
                if (answer->nlmsg_type == RTM_NEWROUTE) {
                    visit(answer);
                    return false;
                }
                complete = answer->nlmsg_type == NLMSG_DONE;
                return complete || answer->nlmsg_type == NLMSG_ERROR;
            });
            return failure.empty() && complete;
        }
    }

    int Netlink::removeTagged()
    {
        std::vector<Message> doomed;
        dump(m_fd, ++m_sequence, AF_UNSPEC, [&](const nlmsghdr* answer) {
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(answer));
            if (route->rtm_protocol != routeTag) {
                return;
            }
            Message message = start<rtmsg>(RTM_DELROUTE, 0);
            message.route = *route;
            message.route.rtm_scope = RT_SCOPE_NOWHERE;
            forEachAttribute(answer, [&](const rtattr* attribute) {
                switch (attribute->rta_type) {
                case RTA_DST:
                case RTA_TABLE:
                case RTA_OIF:
                case RTA_GATEWAY:
                case RTA_PRIORITY:
                    addAttribute(&message.header, attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
                    break;
                default:
                    break;
                }
            });
            doomed.push_back(message);
        });
        int removed = 0;
        for (Message& message : doomed) {
            if (request(&message).empty()) {
                ++removed;
            }
        }
        return removed;
    }

    std::optional<RouteInfo> Netlink::routeTo(Ip4 address)
    {
        Message message = start<rtmsg>(RTM_GETROUTE, 0);
        message.route.rtm_family = AF_INET;
        message.route.rtm_dst_len = 32;
        const std::uint32_t raw = net(address);
        addAttribute(&message.header, RTA_DST, &raw, sizeof raw);
        message.header.nlmsg_seq = ++m_sequence;
        std::optional<RouteInfo> found;
        exchange(m_fd, &message.header, [&](const nlmsghdr* answer) {
            if (answer->nlmsg_type != RTM_NEWROUTE) {
                return true;
            }
            RouteInfo info;
            info.local = static_cast<const rtmsg*>(NLMSG_DATA(answer))->rtm_type == RTN_LOCAL;
            forEachAttribute(answer, [&](const rtattr* attribute) {
                if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) == 4) {
                    std::uint32_t via;
                    std::memcpy(&via, RTA_DATA(attribute), 4);
                    info.gateway = ntohl(via);
                } else if (attribute->rta_type == RTA_OIF) {
                    std::memcpy(&info.interfaceIndex, RTA_DATA(attribute), sizeof(int));
                }
            });
            found = info;
            return true;
        });
        return found;
    }

    int Netlink::defaultInterface()
    {
        int best = 0;
        std::uint32_t bestMetric = ~0u;
        dump(m_fd, ++m_sequence, AF_INET, [&](const nlmsghdr* answer) {
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(answer));
            if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST || route->rtm_protocol == routeTag) {
                return;
            }
            std::uint32_t table = route->rtm_table;
            std::uint32_t metric = 0;
            int index = 0;
            forEachAttribute(answer, [&](const rtattr* attribute) {
                if (attribute->rta_type == RTA_TABLE) {
                    std::memcpy(&table, RTA_DATA(attribute), 4);
                } else if (attribute->rta_type == RTA_PRIORITY) {
                    std::memcpy(&metric, RTA_DATA(attribute), 4);
                } else if (attribute->rta_type == RTA_OIF) {
                    std::memcpy(&index, RTA_DATA(attribute), sizeof(int));
                }
            });
            if (table == RT_TABLE_MAIN && index && metric < bestMetric) {
                best = index;
                bestMetric = metric;
            }
        });
        return best;
    }
}
