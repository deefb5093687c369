/*
 * Looks up the country of an IPv4 address in a memory-mapped database and packs its two letters
 * into a 16-bit number. A GeoIp owns at most one open database; until open() succeeds, country()
 * answers 0 for every address.
 */
#include "GeoIp.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

namespace vantrel
{
    GeoIp::GeoIp() = default;

    GeoIp::~GeoIp()
    {
        if (m_db) {
            // MMDB_close releases what the structure refers to, not the structure itself, which
            // open() allocated.
            MMDB_close(m_db);
            delete m_db;
        }
    }

    bool GeoIp::open(const std::string& path, std::string& error)
    {
        // The new database is opened before the old one is let go, so a failed open leaves the
        // earlier one in use.
        auto* db = new MMDB_s{};
        const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db);
        if (status != MMDB_SUCCESS) {
            error = MMDB_strerror(status);
            delete db;
            return false;
        }
        if (m_db) {
            MMDB_close(m_db);
            delete m_db;
        }
        m_db = db;
        return true;
    }

    std::uint16_t GeoIp::countryCode(std::string_view text)
    {
        if (text.size() != 2) {
            return 0;
        }
        // The first letter ends up in the high byte: "DE" and "de" both give 0x6465. No valid code
        // can be 0, which leaves 0 free to mean unknown.
        std::uint16_t code = 0;
        for (char c : text) {
            if (c >= 'A' && c <= 'Z') {
                c = char(c - 'A' + 'a');
            }
            if (c < 'a' || c > 'z') {
                return 0;
            }
            code = std::uint16_t(code << 8 | std::uint8_t(c));
        }
        return code;
    }

    std::uint16_t GeoIp::country(Ip4 address) const
    {
        if (!m_db || isPrivate(address)) {
            return 0;
        }
        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        // Ip4 holds the address in host byte order; a sockaddr needs network order.
        socketAddress.sin_addr.s_addr = htonl(address);
        int error = MMDB_SUCCESS;
        MMDB_lookup_result_s result
            = MMDB_lookup_sockaddr(m_db, reinterpret_cast<const sockaddr*>(&socketAddress), &error);
        if (error != MMDB_SUCCESS || !result.found_entry) {
            return 0;
        }
        MMDB_entry_data_s data{};
        // Reads whatever the latest lookup left in data. The string in the map has no terminator,
        // so its length must come from data_size.
        const auto text = [&data]() -> std::uint16_t {
            if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
                return 0;
            }
            return countryCode(std::string_view(data.utf8_string, data.data_size));
        };
        // A layout counts only if it yields a valid code; otherwise the next one is tried.
        if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS && text()) {
            return text();
        }
        if (MMDB_get_value(&result.entry, &data, "country_code", nullptr) == MMDB_SUCCESS && text()) {
            return text();
        }
        // An empty path selects the record itself. If that is a map and not a string, text() gives
        // 0.
        const char* const root[] = {nullptr};
        if (MMDB_aget_value(&result.entry, &data, root) == MMDB_SUCCESS) {
            return text();
        }
        return 0;
    }
}
