#include "Tun.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vantrel
{
    std::string Tun::open()
    {
        m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (m_fd < 0) {
            return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        }
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
        if (ioctl(m_fd, TUNSETIFF, &ifr) < 0) {
            return std::string("cannot create the TUN interface: ") + std::strerror(errno);
        }
        m_name = ifr.ifr_name;
        m_index = int(if_nametoindex(m_name.c_str()));
        if (m_index == 0) {
            return "cannot find the index of " + m_name;
        }
        // The packets the core writes back carry the addresses of far hosts; their replies' path
        // is this interface, but a strict reverse-path check must not drop them on any kernel.
        std::ofstream(("/proc/sys/net/ipv4/conf/" + m_name + "/rp_filter").c_str()) << "0\n";
        return {};
    }

    void Tun::close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
}
