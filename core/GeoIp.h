#pragma once

#include "Config.h"

#include <cstdint>
#include <string>
#include <string_view>

struct MMDB_s;

namespace vantrel
{
    // A country database in the MaxMind DB format, read with libmaxminddb from a memory map: only
    // the pages a lookup touches become resident. Three layouts are in use and all are read: a
    // map with country.iso_code, a map with country_code, and a bare string.
    class GeoIp final
    {
    public:
        GeoIp();
        ~GeoIp();
        GeoIp(const GeoIp&) = delete;
        GeoIp& operator=(const GeoIp&) = delete;

        // False, with the reason, when the file is no such database.
        bool open(const std::string& path, std::string& error);
        bool isOpen() const { return m_db != nullptr; }

        // The address's country as a code (see countryCode), 0 when unknown. Private and
        // special-purpose ranges have no country, whatever the database says: some free
        // databases place 192.168.0.0/16 abroad.
        std::uint16_t country(Ip4 address) const;

        // Two letters, case-folded, as one number; 0 when the text is no such code.
        static std::uint16_t countryCode(std::string_view text);

    private:
        MMDB_s* m_db = nullptr;
    };
}
