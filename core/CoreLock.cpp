#include "CoreLock.h"

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vantrel
{
    namespace
    {
        std::string lockPath()
        {
            struct stat own{};
            if (stat("/proc/self/ns/net", &own) != 0) {
                return "/run/vantrel-core.lock";
            }
            return "/run/vantrel-core-" + std::to_string(own.st_ino) + ".lock";
        }
    }

    CoreLock::CoreLock(std::chrono::milliseconds wait)
    {
        // Never through a link: the name is fixed and /run is root's, but a link planted there
        // must not make root open another file.
        const std::string path = lockPath();
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_fd < 0) {
                return;
            }
            while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
                if (std::chrono::steady_clock::now() >= until) {
                    close(m_fd);
                    m_fd = -1;
                    m_busy = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The holder before may have removed the file while this one waited: a lock on a file
            // with no name keeps nobody out, so take the one the name has now.
            struct stat held{};
            struct stat named{};
            if (fstat(m_fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino
                && held.st_dev == named.st_dev) {
                m_path = path;
                return;
            }
            close(m_fd);
            m_fd = -1;
        }
    }

    void CoreLock::removeFile()
    {
        if (m_fd >= 0 && !m_path.empty()) {
            unlink(m_path.c_str());
        }
    }

    std::string CoreLock::owner() const
    {
        char text[64] = {};
        const ssize_t got = m_fd >= 0 ? pread(m_fd, text, sizeof text - 1, 0) : -1;
        return got > 0 ? std::string(text, std::size_t(got)) : std::string();
    }

    std::string CoreLock::claim()
    {
        // Unique enough within one machine's uptime: the process and the moment it claimed.
        const std::string token = std::to_string(getpid()) + "-"
            + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        if (m_fd >= 0 && ftruncate(m_fd, 0) == 0) {
            [[maybe_unused]] const ssize_t written = pwrite(m_fd, token.data(), token.size(), 0);
        }
        return token;
    }

    CoreLock::~CoreLock()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
}
