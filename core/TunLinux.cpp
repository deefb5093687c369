// The Linux device: /dev/net/tun. With the virtio-net header and the kernel's offloads it hands
// over whole TCP segments of up to 64 KiB with the checksum left to the kernel, instead of one
// system call per MTU-sized packet, and takes them back the same way.
#include "TunDevice.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_tun.h>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace vantrel
{
    namespace
    {
        // The virtio-net header before every packet (linux/virtio_net.h, whose C does not compile
        // as C++), in the host's byte order.
        struct VnetHeader
        {
            std::uint8_t flags;
            std::uint8_t gsoType;
            std::uint16_t headerLength;
            std::uint16_t gsoSize;
            std::uint16_t checksumStart;
            std::uint16_t checksumOffset;
        };
        static_assert(sizeof(VnetHeader) == 10);
        constexpr std::uint8_t needsChecksum = 1;

        std::error_code lastError()
        {
            return {errno, std::system_category()};
        }

        class LinuxTun final : public TunDevice
        {
        public:
            LinuxTun() = default;
            ~LinuxTun() override
            {
                close();
                if (m_wake >= 0) {
                    ::close(m_wake);
                }
            }

            void close() override
            {
                stop();
                if (m_fd >= 0) {
                    ::close(m_fd);
                    m_fd = -1;
                }
            }
            LinuxTun(const LinuxTun&) = delete;
            LinuxTun& operator=(const LinuxTun&) = delete;

            std::error_code open() override
            {
                m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
                if (m_fd < 0) {
                    return lastError();
                }
                ifreq ifr{};
                ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
                std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
                if (ioctl(m_fd, TUNSETIFF, &ifr) < 0) {
                    // A kernel without the header: plain packets, one at a time.
                    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
                    if (ioctl(m_fd, TUNSETIFF, &ifr) < 0) {
                        return lastError();
                    }
                } else {
                    m_header = sizeof(VnetHeader);
                    // Checksums and segmentation left to the kernel where it offers them; without,
                    // the header stays and says so on every packet.
                    if (ioctl(m_fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
                        ioctl(m_fd, TUNSETOFFLOAD, 0);
                    }
                }
                m_name = ifr.ifr_name;
                m_index = int(if_nametoindex(m_name.c_str()));
                if (m_index == 0) {
                    return lastError();
                }
                // The packets the core writes back carry the addresses of far hosts; their replies'
                // path is this interface, but a strict reverse-path check must not drop them.
                std::ofstream(("/proc/sys/net/ipv4/conf/" + m_name + "/rp_filter").c_str()) << "0\n";
                return {};
            }

            int index() const override { return m_index; }
            const std::string& name() const override { return m_name; }

            std::error_code start(PacketHandler& handler, std::function<void(std::error_code)> failed) override
            {
                m_handler = &handler;
                m_failed = std::move(failed);
                m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (m_wake < 0) {
                    return lastError();
                }
                // The termination signals belong to the relays' loop, never to this thread.
                sigset_t all;
                sigset_t previous;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, &previous);
                try {
                    m_thread = std::thread([this] { run(); });
                } catch (const std::system_error& error) {
                    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                    return error.code();
                }
                pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                return {};
            }

            void stop() override
            {
                if (!m_thread.joinable()) {
                    m_stopped = true;
                    return;
                }
                m_stopping = true;
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t ignored = ::write(m_wake, &one, sizeof one);
                m_thread.join();
                m_stopped = true;
            }

            void write(const std::uint8_t* data, std::size_t size) override
            {
                // After the stop, from a relay's late handler: the device may be closed already.
                if (m_stopped) {
                    return;
                }
                // A packet of the core's own making: whole, with its checksums done.
                VnetHeader none{};
                const iovec parts[2] = {{&none, m_header}, {const_cast<std::uint8_t*>(data), size}};
                [[maybe_unused]] const ssize_t ignored = ::writev(m_fd, m_header ? parts : parts + 1, m_header ? 2 : 1);
            }

            void writeBack(const TunPacket& packet) override
            {
                // The header the device gave still lies just before the packet, and still holds.
                [[maybe_unused]] const ssize_t ignored = ::write(m_fd, packet.data - m_header, packet.size + m_header);
            }

        private:
            void run()
            {
                pollfd watched[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
                std::optional<std::chrono::steady_clock::time_point> drainUntil;
                for (;;) {
                    // Live traffic would keep the device from ever running empty: the drain that
                    // lets the closing resets out is bounded, so the stop is quick whatever the
                    // connections do.
                    if (m_stopping) {
                        const auto now = std::chrono::steady_clock::now();
                        if (!drainUntil) {
                            drainUntil = now + std::chrono::milliseconds(30);
                        } else if (now > *drainUntil) {
                            return;
                        }
                    }
                    const ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
                    if (got > ssize_t(m_header)) {
                        deliver(std::size_t(got));
                        continue;
                    }
                    if (got < 0 && errno != EAGAIN && errno != EINTR) {
                        // The device is gone (deleted, or broken): nothing more can be carried,
                        // and the run must say so instead of going on as if the traffic flowed.
                        if (!m_stopping) {
                            m_failed(lastError());
                        }
                        return;
                    }
                    if (got >= 0) {
                        continue;
                    }
                    // Only once the device is empty: the resets of the connections closed at the
                    // stop still reach their applications.
                    if (m_stopping) {
                        return;
                    }
                    poll(watched, 2, -1);
                }
            }

            void deliver(std::size_t got)
            {
                TunPacket packet{m_buffer.data() + m_header, got - m_header, false};
                if (m_header) {
                    VnetHeader header;
                    std::memcpy(&header, m_buffer.data(), sizeof header);
                    packet.partialChecksum = header.flags & needsChecksum;
                }
                m_handler->handle(packet);
            }

            int m_fd = -1;
            int m_wake = -1;
            int m_index = 0;
            std::size_t m_header = 0;
            std::string m_name;
            PacketHandler* m_handler = nullptr;
            std::function<void(std::error_code)> m_failed;
            std::atomic<bool> m_stopping{false};
            std::atomic<bool> m_stopped{false};
            std::thread m_thread;
            // The largest segment the kernel hands over, behind its header.
            std::array<std::uint8_t, 65536 + sizeof(VnetHeader)> m_buffer;
        };
    }

    std::unique_ptr<TunDevice> TunDevice::create()
    {
        return std::make_unique<LinuxTun>();
    }
}
