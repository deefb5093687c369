/*
 * Pairs a hash map with a list in order of use; each entry holds the iterator of its own list
 * node, so both must change together.
 */
#include "DnsCache.h"

#include <algorithm>

namespace vantrel
{
    void DnsCache::add(Ip4 address, std::string_view name, std::uint32_t ttl, std::int64_t now)
    {
        if (name.empty() || m_capacity == 0) {
            return;
        }
        // A TTL of 0 at time 100 gives 110, and find still answers at 110 itself.
        const std::int64_t expires = now + std::max(ttl, minimumTtl);
        auto it = m_entries.find(address);
        if (it != m_entries.end()) {
            it->second.name.assign(name);
            it->second.expires = expires;
            // Splicing moves the node without invalidating the stored iterator.
            m_uses.splice(m_uses.end(), m_uses, it->second.use);
            return;
        }
        if (m_entries.size() >= m_capacity) {
            m_entries.erase(m_uses.front());
            m_uses.pop_front();
        }
        m_uses.push_back(address);
        m_entries.emplace(address, Entry{std::string(name), expires, std::prev(m_uses.end())});
    }

    std::string_view DnsCache::find(Ip4 address, std::int64_t now)
    {
        const auto it = m_entries.find(address);
        if (it == m_entries.end()) {
            return {};
        }
        if (it->second.expires < now) {
            m_uses.erase(it->second.use);
            m_entries.erase(it);
            return {};
        }
        m_uses.splice(m_uses.end(), m_uses, it->second.use);
        // The view points into the entry, so it must not be kept across a later add or find.
        return it->second.name;
    }
}
