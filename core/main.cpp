// The reference proxy core. It keeps the process contract the client relies on: it is named
// vantrel, takes "-c <config>" relative to its working directory, runs until it receives the
// termination signal and ends on it. On Linux it also makes a TUN interface named utunN and routes
// through it the one probe address the client's route query asks about (1.0.0.0), so the client
// sees a tunnel while every other route of the machine stays as it was. It carries no traffic.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#if defined(__linux__)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace
{
    constexpr const char* probeAddress = "1.0.0.0";
    constexpr const char* tunnelAddress = "198.18.0.1"; // benchmarking range, never routed outside

    int fail(const std::string& line)
    {
        std::fprintf(stderr, "vantrel: %s\n", line.c_str());
        return 1;
    }

    // The node the client wrote; a file without it is refused before anything is set up.
    std::string checkConfig(const char* path)
    {
        std::ifstream in(path);
        if (!in.good()) {
            return std::string("cannot read ") + path;
        }
        const auto config = nlohmann::json::parse(in, nullptr, false);
        if (config.is_discarded()) {
            return std::string(path) + " is not valid JSON";
        }
        const auto outbounds = config.find("outbounds");
        if (outbounds == config.end() || !outbounds->is_array() || outbounds->empty() || !(*outbounds)[0].is_object()
            || !(*outbounds)[0].contains("settings") || !(*outbounds)[0]["settings"].is_object()) {
            return std::string(path) + " has no outbounds[0].settings";
        }
        const auto& settings = (*outbounds)[0]["settings"];
        for (const char* key : {"address", "port", "password"}) {
            if (!settings.contains(key) || settings[key].is_null()) {
                return std::string(path) + " lacks outbounds[0].settings." + key;
            }
        }
        return {};
    }

#if defined(__linux__)
    class Tunnel
    {
    public:
        ~Tunnel() { close(); }

        std::string open()
        {
            m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            if (m_fd < 0) {
                return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
            }
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1); // the kernel picks the first free number
            if (ioctl(m_fd, TUNSETIFF, &ifr) < 0) {
                return std::string("cannot create the TUN interface: ") + std::strerror(errno);
            }
            m_name = ifr.ifr_name;

            m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (m_socket < 0) {
                return std::string("socket: ") + std::strerror(errno);
            }
            if (!setAddress(SIOCSIFADDR, tunnelAddress) || !setAddress(SIOCSIFNETMASK, "255.255.255.255")) {
                return "cannot address " + m_name + ": " + std::strerror(errno);
            }
            ifreq flags{};
            std::strncpy(flags.ifr_name, m_name.c_str(), IFNAMSIZ - 1);
            if (ioctl(m_socket, SIOCGIFFLAGS, &flags) < 0) {
                return "cannot read the flags of " + m_name + ": " + std::strerror(errno);
            }
            flags.ifr_flags |= IFF_UP | IFF_RUNNING;
            if (ioctl(m_socket, SIOCSIFFLAGS, &flags) < 0) {
                return "cannot bring " + m_name + " up: " + std::strerror(errno);
            }
            rtentry route = probeRoute();
            if (ioctl(m_socket, SIOCADDRT, &route) < 0) {
                return std::string("cannot route ") + probeAddress + " through " + m_name + ": " + std::strerror(errno);
            }
            m_routed = true;
            return {};
        }

        // Removes the route, then the interface (a TUN that is not persistent goes with its descriptor,
        // and any route through it with the interface, so even a killed core leaves nothing behind).
        void close()
        {
            if (m_routed) {
                rtentry route = probeRoute();
                ioctl(m_socket, SIOCDELRT, &route);
                m_routed = false;
            }
            if (m_socket >= 0) {
                ::close(m_socket);
                m_socket = -1;
            }
            if (m_fd >= 0) {
                ::close(m_fd);
                m_fd = -1;
            }
        }

        const std::string& name() const { return m_name; }

    private:
        static sockaddr_in inet(const char* text)
        {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            inet_pton(AF_INET, text, &address.sin_addr);
            return address;
        }

        bool setAddress(unsigned long request, const char* text)
        {
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, m_name.c_str(), IFNAMSIZ - 1);
            const sockaddr_in address = inet(text);
            std::memcpy(&ifr.ifr_addr, &address, sizeof address);
            return ioctl(m_socket, request, &ifr) == 0;
        }

        rtentry probeRoute()
        {
            rtentry route{};
            const sockaddr_in dst = inet(probeAddress);
            const sockaddr_in mask = inet("255.255.255.255");
            std::memcpy(&route.rt_dst, &dst, sizeof dst);
            std::memcpy(&route.rt_genmask, &mask, sizeof mask);
            route.rt_flags = RTF_UP | RTF_HOST;
            route.rt_dev = m_name.data();
            return route;
        }

        int m_fd = -1;
        int m_socket = -1;
        bool m_routed = false;
        std::string m_name;
    };
#endif
}

int main(int argc, char* argv[])
{
    const char* config = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
            config = argv[i + 1];
        }
    }
    if (!config) {
        std::fprintf(stderr, "usage: vantrel -c <config.json>\n");
        return 2;
    }
    if (const std::string problem = checkConfig(config); !problem.empty()) {
        return fail(problem);
    }

    // The termination signals wait until the tunnel is set up or refused, so that a core stopped
    // while setting up still removes what it made.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

#if defined(__linux__)
    Tunnel tunnel;
    if (const std::string problem = tunnel.open(); !problem.empty()) {
        tunnel.close();
        return fail(problem);
    }
    std::printf("vantrel: running with %s; %s routes %s\n", config, tunnel.name().c_str(), probeAddress);
#else
    std::printf("vantrel: running with %s\n", config);
#endif
    std::fflush(stdout);

    int received = 0;
    while (sigwait(&stops, &received) != 0) {
    }
#if defined(__linux__)
    tunnel.close();
#endif
    // Ends by the signal it was sent, as any process stopped that way does.
    std::signal(received, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    std::raise(received);
    return 0;
}
