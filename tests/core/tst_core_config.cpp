// The core's reading of latest.json: what it refuses before touching anything, and where the
// routing rules send each address.
#include "Config.h"

#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantrel;
using Json = nlohmann::json;

// Lets an Outbound sit in a test table column: routes_data stores it with addColumn<Outbound> and
// routes takes it back with QFETCH.
Q_DECLARE_METATYPE(vantrel::Outbound)

namespace
{
    // The client's template filled in as the client fills it.
    Json filledTemplate()
    {
        // If the template cannot be opened, text stays empty and Json::parse below throws, so the
        // test calling this fails there.
        std::ifstream in(VANTREL_TEMPLATE);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The placeholders are replaced in the raw text, before parsing, so one that is only part
        // of a longer string, such as an address with /32 after it, is filled in too.
        for (const auto& [placeholder, value] : {std::pair{std::string("REPLACE_ME_WITH_HOST"), "node.example"},
                 std::pair{std::string("REPLACE_ME_WITH_IP"), "203.0.113.7"},
                 std::pair{std::string("REPLACE_ME_WITH_URL"), "/home/u/.config/vantrel"}}) {
            // Each search starts again from the beginning until no occurrence is left. The loop
            // ends only because no value contains its own placeholder.
            for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
                text.replace(at, placeholder.size(), value);
            }
        }
        Json config = Json::parse(text);
        // A reference, so the three writes below land in config itself. The node has to be the
        // first outbound of the template for this to reach it.
        auto& settings = config["outbounds"][0]["settings"];
        settings["address"] = "node.example";
        settings["port"] = 443;
        settings["password"] = "secret";
        return config;
    }
}

// Most tests take filledTemplate, change one part of the JSON and give it to parseConfig; the last
// one goes through a file and loadConfig instead. Qt Test runs a slot once per row of the slot of
// the same name ending in _data, and each run builds its own configuration, so rows do not affect
// one another.
class TestCoreConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsTheFilledTemplate()
    {
        const Config config = parseConfig(filledTemplate());
        QCOMPARE(config.nodeAddress, std::string("node.example"));
        // nodeIp is an optional, compared with parseIp4's optional as a whole. Its value comes
        // from the replaced placeholder, as filledTemplate writes only address, port and password.
        QCOMPARE(config.nodeIp, parseIp4("203.0.113.7"));
        QCOMPARE(config.nodePort, std::uint16_t(443));
        QCOMPARE(config.password, std::string("secret"));
        QCOMPARE(config.sni, std::string("node.example"));
        QCOMPARE(config.tunAddress, *parseIp4("198.18.0.1"));
        QCOMPARE(config.tunPrefix, 15);
    }

    // Each row spoils one thing and names a fragment of the expected message. In a merge patch
    // null deletes a key, objects merge key by key and arrays are replaced whole, so a row that
    // gives outbounds drops every outbound of the template, while a row that gives only routing or
    // dns keeps the filled node.
    void refuses_data()
    {
        QTest::addColumn<QString>("edit"); // a JSON merge patch on the filled template
        QTest::addColumn<QString>("message");
        QTest::newRow("no outbounds") << R"({"outbounds": null})"
                                      << "no node";
        QTest::newRow("no settings") << R"({"outbounds": [{"protocol": "trojan"}]})"
                                     << "no node";
        QTest::newRow("no address")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"port": 1, "password": "p"}}]})"
            << "lacks address";
        QTest::newRow("no password")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"address": "a", "port": 1}}]})"
            << "lacks password";
        // Inside an array a merge patch copies null as it is instead of deleting the key, so the
        // parser really sees "port": null and has to treat it like a missing port.
        QTest::newRow("null port")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"address": "a", "port": null, "password": "p"}}]})"
            << "lacks port";
        QTest::newRow("empty address")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"address": "", "port": 1, "password": "p"}}]})"
            << "address is empty";
        // 0 and 65536 lie just outside the range on either side. Cut down to the 16 bits of
        // nodePort, 65536 would become 0, so the check has to come before the narrowing.
        QTest::newRow("port 0")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"address": "a", "port": 0, "password": "p"}}]})"
            << "1..65535";
        QTest::newRow("port 65536")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"address": "a", "port": 65536, "password": "p"}}]})"
            << "1..65535";
        // Digits in a string are accepted, as acceptsThePortAsDigits shows, but the whole string
        // must be a number: reading 443 and ignoring the "a" is not enough.
        QTest::newRow("port as words")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"address": "a", "port": "443a", "password": "p"}}]})"
            << "1..65535";
        QTest::newRow("empty password")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"address": "a", "port": 1, "password": ""}}]})"
            << "password is empty";
        // A number is not turned into the text "5"; it gets the same message as an empty password.
        QTest::newRow("password not text")
            << R"({"outbounds": [{"protocol": "trojan", "settings": {"address": "a", "port": 1, "password": 5}}]})"
            << "password is empty";
        QTest::newRow("not trojan")
            << R"({"outbounds": [{"protocol": "vmess", "settings": {"address": "a", "port": 1, "password": "p"}}]})"
            << "must be a trojan node";
        // Only the rules are replaced here, so the outbounds are intact and the tag alone is at
        // fault.
        QTest::newRow("rule to nowhere") << R"({"routing": {"rules": [{"outbound": "elsewhere"}]}})"
                                         << "unknown outbound";
        // A /31 holds two addresses, fewer than the four demanded.
        QTest::newRow("tun too small")
            << R"({"inbounds": [{"protocol": "tun", "settings": {"address": ["198.18.0.1/31"]}}]})"
            << "at least four addresses";
        QTest::newRow("tun address before the broadcast")
            << R"({"inbounds": [{"protocol": "tun", "settings": {"address": ["10.0.0.2/30"]}}]})"
            << "no host address after it";
        QTest::newRow("tun address is the network")
            << R"({"inbounds": [{"protocol": "tun", "settings": {"address": ["10.0.0.0/24"]}}]})"
            << "no host address after it";
        QTest::newRow("mtu too small") << R"({"inbounds": [{"protocol": "tun", "settings": {"mtu": 100}}]})"
                                       << "mtu";
        QTest::newRow("no dns section") << R"({"dns": null})"
                                        << "no DNS server";
        QTest::newRow("no DNS server") << R"({"dns": {"servers": []}})"
                                       << "no DNS server";
        // Servers may be plain strings or objects with an address. Neither "dns.example" nor "x"
        // is an IP address, so the list counts as empty.
        QTest::newRow("DNS servers by name only") << R"({"dns": {"servers": ["dns.example", {"address": "x"}]}})"
                                                  << "no DNS server";
        QTest::newRow("a DNS server on the LAN") << R"({"dns": {"servers": ["1.1.1.1", "192.168.1.1"]}})"
                                                 << "192.168.1.1 would not be asked through the node";
        QTest::newRow("a DNS server the rules send direct")
            << R"({"routing": {"rules": [{"ip": ["9.9.9.0/24"], "outbound": "direct"}]}, "dns": {"servers": [{"address": "9.9.9.9"}]}})"
            << "the routing rules send it direct";
    }

    // Applies the row's patch to a fresh template and expects parseConfig to throw a ConfigError
    // whose text contains the fragment; the wording around the fragment may change freely.
    void refuses()
    {
        QFETCH(QString, edit);
        QFETCH(QString, message);
        Json config = filledTemplate();
        config.merge_patch(Json::parse(edit.toStdString()));
        // Only ConfigError is caught. A JSON library exception leaking out of parseConfig would
        // leave the slot and fail the test, so the parser has to turn bad types into its own
        // error.
        try {
            parseConfig(config);
            QFAIL("accepted");
        } catch (const ConfigError& error) {
            QVERIFY2(QString(error.what()).contains(message), error.what());
            // Holds for each row: the message is a single line, whatever the input was.
            QVERIFY(!QString(error.what()).contains('\n'));
        }
    }

    void acceptsThePortAsDigits()
    {
        Json config = filledTemplate();
        config["outbounds"][0]["settings"]["port"] = "8443";
        QCOMPARE(parseConfig(config).nodePort, std::uint16_t(8443));
    }

    // A node list without an IP leaves the placeholder's "null" behind: the host name is used.
    void withoutAnIpTheAddressIsResolvedLater()
    {
        Json config = filledTemplate();
        // This is the text "null", not a JSON null. It is no address and node.example is none
        // either, so nodeIp stays empty.
        config["outbounds"][0]["settings"]["ip"] = "null";
        QVERIFY(!parseConfig(config).nodeIp);
        // With ip still "null", an address that is itself an IPv4 literal fills nodeIp, and
        // nothing is left to resolve.
        config["outbounds"][0]["settings"]["address"] = "192.0.2.9";
        QCOMPARE(parseConfig(config).nodeIp, parseIp4("192.0.2.9"));
    }

    void routes_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<Outbound>("outbound");
        // The node's own address must go direct, or the connection that carries the tunnel would
        // be sent into the tunnel. The next row shows that the exception covers this one address
        // and not its neighbours.
        QTest::newRow("the node") << "203.0.113.7" << Outbound::direct;
        QTest::newRow("its neighbour") << "203.0.113.8" << Outbound::proxy;
        QTest::newRow("10/8") << "10.200.1.1" << Outbound::direct;
        QTest::newRow("172.16/12") << "172.31.255.255" << Outbound::direct;
        QTest::newRow("past 172.16/12") << "172.32.0.1" << Outbound::proxy;
        QTest::newRow("192.168/16") << "192.168.1.1" << Outbound::direct;
        QTest::newRow("loopback") << "127.0.0.53" << Outbound::direct;
        QTest::newRow("link-local") << "169.254.169.254" << Outbound::direct;
        QTest::newRow("shared 100.64/10") << "100.127.0.1" << Outbound::direct;
        QTest::newRow("past 100.64/10") << "100.128.0.1" << Outbound::proxy;
        // The documentation ranges are reserved but not private, so they go through the proxy like
        // public addresses.
        QTest::newRow("TEST-NET-1") << "192.0.2.1" << Outbound::proxy;
        QTest::newRow("TEST-NET-2") << "198.51.100.1" << Outbound::proxy;
        QTest::newRow("public") << "8.8.8.8" << Outbound::proxy;
    }

    void routes()
    {
        QFETCH(QString, address);
        QFETCH(Outbound, outbound);
        const Config config = parseConfig(filledTemplate());
        // parseIp4 is dereferenced unchecked, so every address in the table has to be a valid IPv4
        // address.
        QCOMPARE(config.route(*parseIp4(address.toStdString())), outbound);
    }

    // An empty inside or outside means there is nothing to check on that side.
    void cidrs_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("inside");
        QTest::addColumn<QString>("outside");
        QTest::newRow("host") << "203.0.113.7/32" << true << "203.0.113.7"
                              << "203.0.113.6";
        // Without a length the text means the single address, as with /32.
        QTest::newRow("bare address") << "203.0.113.7" << true << "203.0.113.7"
                                      << "203.0.113.8";
        QTest::newRow("unaligned network") << "10.1.2.3/8" << true << "10.255.0.0"
                                           << "11.0.0.0";
        // Length 0 is an edge case for the mask, since shifting a 32-bit value by 32 is undefined
        // in C++. Nothing lies outside this network, so outside is empty.
        QTest::newRow("everything") << "0.0.0.0/0" << true << "255.255.255.255"
                                    << "";
        QTest::newRow("length 33") << "10.0.0.0/33" << false << ""
                                   << "";
        QTest::newRow("empty length") << "10.0.0.0/" << false << ""
                                      << "";
        // A placeholder that was never filled in must be rejected and not read as some network.
        QTest::newRow("placeholder left") << "REPLACE_ME_WITH_IP/32" << false << ""
                                          << "";
        QTest::newRow("IPv6") << "::1/128" << false << ""
                              << "";
    }

    void cidrs()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, inside);
        QFETCH(QString, outside);
        const auto cidr = Cidr::parse(text.toStdString());
        QCOMPARE(cidr.has_value(), valid);
        // Rows with valid false leave inside and outside empty, which keeps the empty optional
        // from being dereferenced here and below. A new invalid row has to do the same.
        if (!inside.isEmpty()) {
            QVERIFY(cidr->contains(*parseIp4(inside.toStdString())));
        }
        if (!outside.isEmpty()) {
            QVERIFY(!cidr->contains(*parseIp4(outside.toStdString())));
        }
    }

    // Root reads the file from the user's directory: only the invoking user's own file (or
    // root's), never through a link. The owner is set with chown, which needs root.
    void loadsOnlyTheUsersOwnFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("owner");
        QTest::addColumn<QString>("sudoUid");
        QTest::addColumn<bool>("loads");
        // The owner is applied to the "file" kind only; an empty sudoUid means that SUDO_UID is
        // unset.
        QTest::newRow("root's file") << "file" << 0 << "" << true;
        QTest::newRow("the invoking user's file") << "file" << 65534 << "65534" << true;
        QTest::newRow("another user's file") << "file" << 65533 << "65534" << false;
        QTest::newRow("a user's file, nobody invoking") << "file" << 65534 << "" << false;
        QTest::newRow("a link to root's file") << "link" << 0 << "" << false;
        QTest::newRow("a directory") << "directory" << 0 << "" << false;
    }

    // Puts a file, a link or a directory at the same path, sets SUDO_UID for the row, and checks
    // whether loadConfig gives the node back or throws.
    void loadsOnlyTheUsersOwnFile()
    {
        QFETCH(QString, kind);
        QFETCH(int, owner);
        QFETCH(QString, sudoUid);
        QFETCH(bool, loads);
        if (geteuid() != 0) {
            QSKIP("needs root to give a file another owner");
        }
        QTemporaryDir dir;
        const std::string real = dir.filePath("real.json").toStdString();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is renamed or linked to.
        std::ofstream(real) << filledTemplate().dump();
        const std::string path = dir.filePath("latest.json").toStdString();
        if (kind == "file") {
            QVERIFY(std::rename(real.c_str(), path.c_str()) == 0);
            QVERIFY(chown(path.c_str(), uid_t(owner), gid_t(owner)) == 0);
        } else if (kind == "link") {
            // The target is a good file owned by root, so a refusal can only be due to the link.
            QVERIFY(symlink(real.c_str(), path.c_str()) == 0);
        } else {
            QVERIFY(mkdir(path.c_str(), 0700) == 0);
        }
        const QByteArray previous = qgetenv("SUDO_UID");
        // qgetenv gives an empty array both for an unset and for an empty variable, so whether it
        // was set is kept separately.
        const bool hadPrevious = qEnvironmentVariableIsSet("SUDO_UID");
        if (sudoUid.isEmpty()) {
            qunsetenv("SUDO_UID");
        } else {
            qputenv("SUDO_UID", sudoUid.toUtf8());
        }
        bool loaded = false;
        try {
            loaded = loadConfig(path).nodeAddress == "node.example";
        } catch (const ConfigError&) {
        }
        // The variable is restored before QCOMPARE, which leaves the slot when it fails and would
        // otherwise pass this row's SUDO_UID on to the next.
        hadPrevious ? qputenv("SUDO_UID", previous) : qunsetenv("SUDO_UID");
        QCOMPARE(loaded, loads);
    }
};

QTEST_APPLESS_MAIN(TestCoreConfig)
#include "tst_core_config.moc"
