// The rule decision's cost per connection, with the shipped template and the shipped geo.mmdb and
// site.dat: the median over rounds of decide() for a mix of addresses and names (a name on the cn
// list, a foreign name, none; a domestic address, a foreign one). Run through bench/core.
//
// rules-bench TEMPLATE GEO.MMDB SITE.DAT
#include "Config.h"
#include "GeoIp.h"
#include "GeoSite.h"
#include "Rules.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

using namespace vantrel;

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: rules-bench TEMPLATE GEO.MMDB SITE.DAT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [placeholder, value] : {std::pair{std::string("REPLACE_ME_WITH_HOST"), "node.example"},
             std::pair{std::string("REPLACE_ME_WITH_IP"), "192.0.2.7"}, std::pair{std::string("REPLACE_ME_WITH_URL"), "/x"}}) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), value);
        }
    }
    auto document = nlohmann::json::parse(text);
    document["outbounds"][0]["settings"].update({{"address", "node.example"}, {"port", 443}, {"password", "p"}});
    const Config config = parseConfig(document);

    GeoIp geo;
    std::string error;
    if (!geo.open(argv[2], error)) {
        std::fprintf(stderr, "rules-bench: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    std::ifstream siteFile(argv[3], std::ios::binary);
    const std::string site((std::istreambuf_iterator<char>(siteFile)), std::istreambuf_iterator<char>());
    std::map<std::string, DomainList> sites;
    if (!geosite::read(site, Rules::categoriesNamed(config), sites, error)) {
        std::fprintf(stderr, "rules-bench: %s: %s\n", argv[3], error.c_str());
        return 1;
    }
    std::vector<std::string> warnings;
    const Rules rules(config, geo, std::move(sites), warnings);

    // Addresses spread over the whole space, so that lookups touch the database as traffic does.
    std::mt19937 random(7);
    std::vector<Ip4> addresses(4096);
    for (Ip4& address : addresses) {
        address = Ip4(random());
    }
    const char* names[] = {"www.baidu.com", "img.alicdn.com", "www.example.org", "video.foreign.example", ""};
    constexpr int perRound = 20000;
    std::vector<double> rounds;
    int direct = 0;
    for (int round = 0; round < 25; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i) {
            const Ip4 address = addresses[std::size_t(i) % addresses.size()];
            const std::string_view name = names[i % 5];
            const auto known = rules.byAddress(address);
            direct += (known ? *known : rules.decide(address, name)) == Outbound::direct;
        }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - t0;
        rounds.push_back(took.count() / perRound);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("%.3f %d\n", rounds[rounds.size() / 2], direct);
    return 0;
}
