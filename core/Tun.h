#pragma once

#include <string>

namespace vantrel
{
    // The TUN device utunN (the kernel picks N). It is not persistent: it goes with its descriptor,
    // and every route through it with it, even when the core is killed outright.
    class Tun final
    {
    public:
        Tun() = default;
        ~Tun() { close(); }
        Tun(const Tun&) = delete;
        Tun& operator=(const Tun&) = delete;

        // Empty on success, else one line saying why.
        std::string open();
        void close();

        int fd() const { return m_fd; }
        int index() const { return m_index; }
        const std::string& name() const { return m_name; }

    private:
        int m_fd = -1;
        int m_index = 0;
        std::string m_name;
    };
}
