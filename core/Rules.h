#pragma once

#include "Config.h"
#include "DomainList.h"
#include "GeoIp.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel
{
    // The routing rules compiled against the core's data files: each rule's conditions on the
    // address (ranges, private, countries) and on the name (domains, geosite categories) must all
    // hold, any entry within one. A rule on names matches only a connection whose name is known.
    class Rules final
    {
    public:
        // `sites` holds the categories found in site.dat; `geo` may be closed. Each condition that
        // can match nothing for want of data adds a line to `warnings`.
        Rules(const Config& config, const GeoIp& geo, std::map<std::string, DomainList> sites,
            std::vector<std::string>& warnings);
        Rules(const Rules&) = delete;
        Rules& operator=(const Rules&) = delete;

        // The rules against the core's own geo.mmdb (opened into geo) and site.dat (see
        // DataFiles.h); a file that is missing or unsafe adds a line to warnings.
        static std::unique_ptr<Rules> load(const Config& config, GeoIp& geo, std::vector<std::string>& warnings);

        // The geosite categories the configuration names: the only ones read from site.dat.
        static std::set<std::string> categoriesNamed(const Config& config);

        // Where the address goes when its name cannot change that; nothing when a rule on names
        // comes first that the address does not rule out.
        std::optional<Outbound> byAddress(Ip4 address) const;
        // Where a connection goes, with its name when known (empty otherwise).
        Outbound decide(Ip4 address, std::string_view name) const;
        // Where a DNS query for the name goes: the first rule that the name alone decides (a rule
        // with no address condition), the catch-all, else the node.
        Outbound forName(std::string_view name) const;
        bool usesNames() const { return m_usesNames; }

    private:
        struct Compiled
        {
            std::vector<Cidr> ips;
            bool privateRanges = false;
            std::vector<std::uint16_t> countries;
            DomainList names;
            std::vector<const DomainList*> sites;
            bool onAddress = false;
            bool onName = false;
            Outbound outbound = Outbound::proxy;
        };

        bool addressHolds(const Compiled& rule, Ip4 address, std::uint16_t& country) const;
        static bool nameHolds(const Compiled& rule, std::string_view name);

        const GeoIp& m_geo;
        std::map<std::string, DomainList> m_sites;
        std::vector<Compiled> m_rules;
        bool m_usesNames = false;
    };
}
