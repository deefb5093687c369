/*
 * Decides which outbound a connection takes, by the first configured rule that holds, or the proxy
 * when none does. load reads the country and site data the rules call for, and the constructor
 * compiles the rules against it in their configured order. The answer can then be asked for with
 * an address alone, with a name alone, or with both. Missing or unreadable data adds a warning and
 * does not stop the loading.
 */
#include "Rules.h"

#include "DataFiles.h"
#include "GeoSite.h"

#include <fcntl.h>
#include <unistd.h>

namespace vantrel
{
    namespace
    {
        constexpr std::uint16_t unknownCountry = 0xffff; // not looked up yet
    }

    Rules::Rules(const Config& config, const GeoIp& geo, std::map<std::string, DomainList> sites,
        std::vector<std::string>& warnings)
        : m_geo(geo)
        , m_sites(std::move(sites))
    {
        std::set<std::string> missing;
        for (const Rule& rule : config.rules) {
            Compiled compiled;
            compiled.ips = rule.ips;
            compiled.privateRanges = rule.privateRanges;
            for (const std::string& code : rule.countries) {
                if (const std::uint16_t country = GeoIp::countryCode(code)) {
                    compiled.countries.push_back(country);
                }
                if (!m_geo.isOpen()) {
                    missing.insert("geoip:" + code);
                }
            }
            for (const std::string& domain : rule.domains) {
                compiled.names.addEntry(domain);
            }
            for (const std::string& site : rule.sites) {
                const auto it = m_sites.find(site);
                if (it == m_sites.end()) {
                    missing.insert("geosite:" + site);
                } else {
                    // This points into m_sites, not into the parameter, which has been moved from.
                    // The map must not lose entries while the rules are in use.
                    compiled.sites.push_back(&it->second);
                }
            }
            // Both flags come from the configured rule, not from what was compiled. A rule whose
            // only country or site could not be resolved thus keeps its condition and matches
            // nothing; judged by its empty lists, it would match everything.
            compiled.onAddress = !rule.catchAll && (rule.privateRanges || !rule.ips.empty() || !rule.countries.empty());
            compiled.onName = !rule.domains.empty() || !rule.sites.empty();
            compiled.outbound = rule.outbound;
            m_usesNames = m_usesNames || compiled.onName;
            m_rules.push_back(std::move(compiled));
        }
        for (const std::string& condition : missing) {
            warnings.push_back(condition + " matches nothing: its data is not there");
        }
    }

    std::unique_ptr<Rules> Rules::load(const Config& config, GeoIp& geo, std::vector<std::string>& warnings)
    {
        bool countries = false;
        for (const Rule& rule : config.rules) {
            countries = countries || !rule.countries.empty();
        }
        std::string problem;
        if (countries) {
            if (const auto path = data::find("geo.mmdb", problem)) {
                if (!geo.open(*path, problem)) {
                    warnings.push_back(*path + ": " + problem);
                }
            } else {
                warnings.push_back(problem);
            }
        }
        std::map<std::string, DomainList> sites;
        const std::set<std::string> named = categoriesNamed(config);
        if (!named.empty()) {
            if (const auto path = data::find("site.dat", problem)) {
                std::string content;
                const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                char chunk[65536];
                // Reading stops at the end, on an error, or once content has reached 64 MiB, which
                // the last chunk may overshoot. A failed open skips the loop and leaves content
                // empty for geosite::read to judge.
                for (ssize_t got; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0 && content.size() < (64u << 20);) {
                    content.append(chunk, std::size_t(got));
                }
                if (fd >= 0) {
                    close(fd);
                }
                if (!geosite::read(content, named, sites, problem)) {
                    // A failed read may have filled some lists already. Cleared, each named site
                    // is reported as missing instead of matching in part.
                    sites.clear();
                    warnings.push_back(*path + ": " + problem);
                }
            } else {
                warnings.push_back(problem);
            }
        }
        return std::make_unique<Rules>(config, geo, std::move(sites), warnings);
    }

    std::set<std::string> Rules::categoriesNamed(const Config& config)
    {
        std::set<std::string> named;
        for (const Rule& rule : config.rules) {
            named.insert(rule.sites.begin(), rule.sites.end());
        }
        return named;
    }

    // The address conditions are alternatives: one is enough, and a rule without any holds for
    // each address. country is the caller's cache for one pass over the rules, so the lookup waits
    // until a rule with countries needs it and its result serves the later ones.
    bool Rules::addressHolds(const Compiled& rule, Ip4 address, std::uint16_t& country) const
    {
        if (!rule.onAddress) {
            return true;
        }
        if (rule.privateRanges && isPrivate(address)) {
            return true;
        }
        for (const Cidr& range : rule.ips) {
            if (range.contains(address)) {
                return true;
            }
        }
        if (!rule.countries.empty()) {
            if (country == unknownCountry) {
                country = m_geo.country(address);
            }
            for (const std::uint16_t code : rule.countries) {
                if (code == country) {
                    return true;
                }
            }
        }
        return false;
    }

    // Names are alternatives in the same way. An unknown, empty name fails a rule that asks for
    // one.
    bool Rules::nameHolds(const Compiled& rule, std::string_view name)
    {
        if (!rule.onName) {
            return true;
        }
        if (name.empty()) {
            return false;
        }
        if (rule.names.matches(name)) {
            return true;
        }
        for (const DomainList* site : rule.sites) {
            if (site->matches(name)) {
                return true;
            }
        }
        return false;
    }

    // No value means the name is needed to decide. The search has to stop at the first rule that
    // fits the address but also asks for a name: with a site rule first and a catch-all second,
    // skipping ahead would return the catch-all's outbound even for names the site rule claims.
    std::optional<Outbound> Rules::byAddress(Ip4 address) const
    {
        std::uint16_t country = unknownCountry;
        for (const Compiled& rule : m_rules) {
            if (!addressHolds(rule, address, country)) {
                continue;
            }
            if (rule.onName) {
                return std::nullopt;
            }
            return rule.outbound;
        }
        return Outbound::proxy;
    }

    // A rule with both kinds of condition needs both to hold. The name goes first, so a mismatch
    // there spares the country lookup.
    Outbound Rules::decide(Ip4 address, std::string_view name) const
    {
        std::uint16_t country = unknownCountry;
        for (const Compiled& rule : m_rules) {
            if (nameHolds(rule, name) && addressHolds(rule, address, country)) {
                return rule.outbound;
            }
        }
        return Outbound::proxy;
    }

    // With no address known, rules that ask for one are passed over, even when their names match.
    // decide may therefore answer differently for the same name once the address is there.
    Outbound Rules::forName(std::string_view name) const
    {
        for (const Compiled& rule : m_rules) {
            if (rule.onAddress) {
                continue;
            }
            if (!rule.onName) {
                return rule.outbound; // the catch-all
            }
            if (nameHolds(rule, name)) {
                return rule.outbound;
            }
        }
        return Outbound::proxy;
    }
}
