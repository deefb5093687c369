// Routing by country and name: the country database in each layout in use, and the shipped
// template's rules in their order, against small databases and lists the test makes.
#include "Config.h"
#include "GeoIp.h"
#include "GeoSite.h"
#include "Rules.h"

#include <QTest>

#include <fstream>

using namespace vantrel;
using Json = nlohmann::json;

// Lets decides_data and decidesNames_data keep an Outbound in a column that QFETCH can read.
Q_DECLARE_METATYPE(vantrel::Outbound)

namespace
{
    const std::string fixtures = VANTREL_TEST_MMDB_DIR;

    // Countries are compared as 16-bit codes; 0 stands for no known country.
    std::uint16_t code(const char* text) { return GeoIp::countryCode(text); }

    // The client's template filled in as the client fills it, the node at 203.0.113.7.
    Config templateConfig()
    {
        std::ifstream in(VANTREL_TEMPLATE);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& [placeholder, value] : {std::pair{std::string("REPLACE_ME_WITH_HOST"), "node.example"},
                 std::pair{std::string("REPLACE_ME_WITH_IP"), "203.0.113.7"},
                 std::pair{std::string("REPLACE_ME_WITH_URL"), "/home/u/.vantrelConfig"}}) {
            // Starts again from the beginning after each replacement, so repeated placeholders all
            // go; no value may contain its own placeholder or the loop would not end.
            for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
                text.replace(at, placeholder.size(), value);
            }
        }
        Json config = Json::parse(text);
        // update overwrites just these three keys and keeps the rest of the settings, among them
        // what the text replacement filled in.
        config["outbounds"][0]["settings"].update(Json{{"address", "node.example"}, {"port", 443}, {"password", "p"}});
        return parseConfig(config);
    }

    // Builds the domain lists by writing the categories in the geosite format and reading them
    // back, so the tests on rules also pass through the real reader. All the categories given are
    // asked for by name.
    std::map<std::string, DomainList> lists(const std::vector<geosite::Category>& categories)
    {
        std::set<std::string> wanted;
        for (const auto& category : categories) {
            wanted.insert(category.first);
        }
        std::map<std::string, DomainList> found;
        std::string error;
        geosite::read(geosite::write(categories), wanted, found, error);
        return found;
    }
}

// The first tests look up addresses in GeoIp alone. The later ones combine a parsed Config, a
// GeoIp and lists made by lists() into Rules, then ask decide for an address with a name, or
// forName for a name alone. Rules are tried in order and the first match wins, so a test depends
// on the order in the template as much as on the data.
class TestCoreCountries : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The value is also the fixture's file name without its extension.
    void readsEachLayout_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("country.iso_code") << "iso_code";
        QTest::newRow("country_code") << "country_code";
        QTest::newRow("a bare string") << "plain";
    }

    // Each fixture: 198.51.100.0/24 CN, 203.0.113.0/24 US but its upper half CN, and
    // 192.168.0.0/16 US, as some free databases have it.
    void readsEachLayout()
    {
        QFETCH(QString, layout);
        GeoIp geo;
        std::string error;
        QVERIFY2(geo.open(fixtures + "/" + layout.toStdString() + ".mmdb", error), error.c_str());
        QCOMPARE(geo.country(*parseIp4("198.51.100.9")), code("cn"));
        QCOMPARE(geo.country(*parseIp4("203.0.113.2")), code("us"));
        QCOMPARE(geo.country(*parseIp4("203.0.113.200")), code("cn"));
        QCOMPARE(geo.country(*parseIp4("192.0.2.1")), std::uint16_t(0)); // not in it
        QCOMPARE(geo.country(*parseIp4("192.168.1.1")), std::uint16_t(0)); // private before the database
    }

    void refusesWhatIsNoDatabase()
    {
        GeoIp geo;
        std::string error;
        // The template exists and can be read but is JSON, so it has to be refused for its
        // content; the missing file below is refused for not being there.
        QVERIFY(!geo.open(VANTREL_TEMPLATE, error));
        QVERIFY(!error.empty());
        QVERIFY(!geo.open(fixtures + "/missing.mmdb", error));
        // A GeoIp whose opens failed can still be asked and knows no country. The fixtures place
        // this address in CN, so 0 shows that nothing was loaded.
        QCOMPARE(geo.country(*parseIp4("198.51.100.9")), std::uint16_t(0));
    }

    // The database the build takes from its registry package: read in its layout, with known
    // domestic resolvers at home and the node side's abroad.
    void readsTheShippedDatabase()
    {
        GeoIp geo;
        std::string error;
        QVERIFY2(geo.open(VANTREL_SHIPPED_MMDB, error), error.c_str());
        QCOMPARE(geo.country(*parseIp4("223.5.5.5")), code("cn"));
        QCOMPARE(geo.country(*parseIp4("119.29.29.29")), code("cn"));
        // Checked only as known and not CN, so a newer database that places the address in another
        // foreign country still passes.
        QVERIFY(geo.country(*parseIp4("8.8.8.8")) != 0);
        QVERIFY(geo.country(*parseIp4("8.8.8.8")) != code("cn"));
    }

    void decides_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("name");
        QTest::addColumn<Outbound>("outbound");
        QTest::newRow("the node, by address") << "203.0.113.7" << "" << Outbound::direct;
        // The address is foreign and is not the node's, so only the rule on the node's host name
        // can make this direct.
        QTest::newRow("the node's host, elsewhere") << "203.0.113.99" << "node.example" << Outbound::direct;
        QTest::newRow("a private name at a foreign address") << "203.0.113.2" << "printer.lan" << Outbound::direct;
        QTest::newRow("a private address that the database places abroad")
            << "192.168.1.1" << "" << Outbound::direct;
        QTest::newRow("a cn name at a foreign address") << "203.0.113.2" << "www.baidu.com" << Outbound::direct;
        QTest::newRow("a cn address, no name") << "198.51.100.2" << "" << Outbound::direct;
        // The name is in neither list, so it decides nothing and the CN address still sends the
        // connection direct.
        QTest::newRow("a cn address, a foreign name") << "198.51.100.2" << "www.site.test" << Outbound::direct;
        QTest::newRow("a foreign address, no name") << "203.0.113.2" << "" << Outbound::proxy;
        QTest::newRow("a foreign address and name") << "203.0.113.2" << "www.site.test" << Outbound::proxy;
        // With no country and no name no direct rule applies, and the connection ends at the
        // proxy.
        QTest::newRow("an unknown address") << "192.0.2.1" << "" << Outbound::proxy;
    }

    void decides()
    {
        QFETCH(QString, address);
        QFETCH(QString, name);
        QFETCH(Outbound, outbound);
        using Kind = DomainList::Kind;
        GeoIp geo;
        std::string error;
        QVERIFY(geo.open(fixtures + "/iso_code.mmdb", error));
        std::vector<std::string> warnings;
        const Rules rules(templateConfig(), geo,
            lists({{"cn", {{Kind::domain, "cn"}, {Kind::domain, "baidu.com"}}}, {"private", {{Kind::domain, "lan"}}}}),
            warnings);
        // No warnings means that every country and list the template's rules refer to was found,
        // so no row passes merely because a rule was inactive.
        QVERIFY(warnings.empty());
        const Ip4 ip = *parseIp4(address.toStdString());
        QCOMPARE(rules.decide(ip, name.toStdString()), outbound);
        // Decided by address alone, unless a rule on names comes first that the address allows.
        const auto known = rules.byAddress(ip);
        QCOMPARE(known.has_value(), address == "203.0.113.7");
    }

    // DNS: only a name a direct rule names goes to the direct resolvers; a rule on addresses
    // cannot decide a name, and the catch-all ends the search.
    void decidesNames_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QString>("name");
        QTest::addColumn<Outbound>("outbound");
        const QString shipped = "template";
        QTest::newRow("a cn name") << shipped << "www.baidu.com" << Outbound::direct;
        QTest::newRow("the node's host") << shipped << "node.example" << Outbound::direct;
        QTest::newRow("a foreign name") << shipped << "www.site.test" << Outbound::proxy;
        QTest::newRow("no name") << shipped << "" << Outbound::proxy;
        const QString ordered = R"([{"domain": ["full:ads.baidu.com"], "outbound": "block"},
            {"ip": ["198.51.100.0/24"], "outbound": "proxy"}, {"geosite": ["cn"], "outbound": "direct"},
            {"outbound": "proxy"}, {"domain": ["keyword:site"], "outbound": "direct"}])";
        QTest::newRow("blocked before") << ordered << "ads.baidu.com" << Outbound::block;
        QTest::newRow("past a rule on addresses") << ordered << "www.baidu.com" << Outbound::direct;
        QTest::newRow("after the catch-all") << ordered << "www.site.test" << Outbound::proxy;
    }

    void decidesNames()
    {
        QFETCH(QString, rules);
        QFETCH(QString, name);
        QFETCH(Outbound, outbound);
        using Kind = DomainList::Kind;
        Config config = templateConfig();
        if (rules != "template") {
            Json document = Json::parse(R"({"outbounds": [{"tag": "proxy", "protocol": "trojan",
                "settings": {"address": "n", "port": 1, "password": "p"}}, {"tag": "direct", "protocol": "freedom"},
                {"tag": "block", "protocol": "blackhole"}], "dns": {"servers": ["1.1.1.1"]}})");
            document["routing"]["rules"] = Json::parse(rules.toStdString());
            config = parseConfig(document);
        }
        // Left unopened on purpose of the test: forName decides by names only, so no country data
        // is needed, and the warnings collected below are not checked.
        GeoIp geo;
        std::vector<std::string> warnings;
        const Rules compiled(config, geo, lists({{"cn", {{Kind::domain, "baidu.com"}}}}), warnings);
        QCOMPARE(compiled.forName(name.toStdString()), outbound);
    }

    // Rules whose data is missing match nothing, and say so once each.
    void warnsOfMissingData()
    {
        GeoIp geo;
        std::vector<std::string> warnings;
        const Rules rules(templateConfig(), geo, {}, warnings);
        // The whole vector is compared, so the order of the warnings matters as well as their
        // text, and a second warning for the same data would fail.
        QCOMPARE(warnings, (std::vector<std::string>{"geoip:cn matches nothing: its data is not there",
                               "geosite:cn matches nothing: its data is not there",
                               "geosite:private matches nothing: its data is not there"}));
        // Both the address and the name would go direct if the data were there; without it the
        // connection falls through to the proxy.
        QCOMPARE(rules.decide(*parseIp4("198.51.100.2"), "www.baidu.com"), Outbound::proxy);
        // Private addresses do not depend on the data and stay direct.
        QCOMPARE(rules.decide(*parseIp4("192.168.1.1"), ""), Outbound::direct);
    }

    void readsTheTemplatesDns()
    {
        const Config config = templateConfig();
        // The servers asked through the node and the direct ones are kept in separate lists, each
        // in the order compared here. The rule that a server must not be routed direct therefore
        // applies to the first list and not to the second.
        QCOMPARE(config.dnsServers, (std::vector<Ip4>{*parseIp4("1.1.1.1"), *parseIp4("8.8.8.8")}));
        QCOMPARE(config.directDnsServers, (std::vector<Ip4>{*parseIp4("223.5.5.5"), *parseIp4("119.29.29.29")}));
    }
};

// No application object is created, as nothing here needs an event loop or a window.
QTEST_APPLESS_MAIN(TestCoreCountries)
#include "tst_core_countries.moc"
