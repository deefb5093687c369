#pragma once

#include "Config.h"

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel
{
    // Which name the core's own DNS answers gave for an address, so that a connection to it can
    // be matched by name. Bounded in size (the least recently used goes first) and by each
    // record's TTL.
    class DnsCache final
    {
    public:
        explicit DnsCache(std::size_t capacity = 4096)
            : m_capacity(capacity)
        {
        }

        void add(Ip4 address, std::string_view name, std::uint32_t ttl, std::int64_t now);
        // The name last answered for the address while its TTL lasts, else empty.
        std::string_view find(Ip4 address, std::int64_t now);
        std::size_t size() const { return m_entries.size(); }

        // An application connects right after its lookup, and some answers carry a TTL of 0.
        static constexpr std::uint32_t minimumTtl = 10;

    private:
        struct Entry
        {
            std::string name;
            std::int64_t expires = 0;
            std::list<Ip4>::iterator use;
        };
        std::size_t m_capacity;
        std::unordered_map<Ip4, Entry> m_entries;
        std::list<Ip4> m_uses; // least recently used first
    };
}
