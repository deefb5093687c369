/*
 * Turns the JSON configuration into a checked Config, and holds the IPv4 helpers the checks rest
 * on. loadConfig reads the file, parses it and passes the document to parseConfig, which checks
 * the node and then fills in the tun settings, the routing rules and the DNS servers. That order
 * matters: the DNS step asks Config::route about each server, so the rules must be in place before
 * it. Small readers treat a missing key, a null and a wrong type much alike, and the parsers
 * decide whether that means a default, a skipped entry or a ConfigError. Addresses are held in
 * host byte order throughout.
 */
#include "Config.h"

#include <arpa/inet.h>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel
{
    std::optional<Ip4> parseIp4(std::string_view text)
    {
        // INET_ADDRSTRLEN counts the terminating zero, so it is 16 while the longest dotted
        // address has 15 characters. Anything longer is turned away before it is copied.
        if (text.size() >= INET_ADDRSTRLEN) {
            return std::nullopt;
        }
        // inet_pton needs a zero-terminated string, which a string_view does not promise:
        // Cidr::parse passes a view that ends at the slash.
        const std::string copy(text);
        in_addr address{};
        if (inet_pton(AF_INET, copy.c_str(), &address) != 1) {
            return std::nullopt;
        }
        return ntohl(address.s_addr);
    }

    std::string formatIp4(Ip4 address)
    {
        char text[INET_ADDRSTRLEN] = {};
        // Back to network order, the reverse of parseIp4. The buffer fits the longest dotted form
        // and its terminator.
        const in_addr raw{htonl(address)};
        inet_ntop(AF_INET, &raw, text, sizeof text);
        return text;
    }

    std::optional<Cidr> Cidr::parse(std::string_view text)
    {
        const auto slash = text.find('/');
        // Without a slash, find gives npos and substr takes the whole text, so a bare address
        // becomes a /32.
        const auto address = parseIp4(text.substr(0, slash));
        if (!address) {
            return std::nullopt;
        }
        int length = 32;
        if (slash != std::string_view::npos) {
            const std::string_view digits = text.substr(slash + 1);
            // from_chars stops at the first character that is not a digit. Comparing its end with
            // the end of the text therefore refuses "24x", and the range test refuses "-1" and
            // "33".
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
            if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || length < 0
                || length > 32) {
                return std::nullopt;
            }
        }
        const Ip4 mask = length == 0 ? 0 : ~Ip4(0) << (32 - length);
        return Cidr{*address & mask, length};
    }

    bool isPrivate(Ip4 address)
    {
        static const Cidr ranges[] = {
            {0x00000000, 8}, // this network
            {0x0a000000, 8}, // 10/8
            {0x64400000, 10}, // 100.64/10, shared address space
            {0x7f000000, 8}, // loopback
            {0xa9fe0000, 16}, // 169.254/16, link-local
            {0xac100000, 12}, // 172.16/12
            {0xc0a80000, 16}, // 192.168/16
            {0xe0000000, 4}, // multicast
            {0xffffffff, 32}, // broadcast
        };
        for (const Cidr& range : ranges) {
            if (range.contains(address)) {
                return true;
            }
        }
        return false;
    }

    // The first matching rule wins, so the order of the rules is part of their meaning. Only
    // catch-all, private and address-range conditions are looked at here; a rule that has nothing
    // but countries, domains or sites is passed over. An address no rule matches goes to the
    // proxy.
    Outbound Config::route(Ip4 address) const
    {
        for (const Rule& rule : rules) {
            bool match = rule.catchAll || (rule.privateRanges && isPrivate(address));
            for (auto it = rule.ips.begin(); !match && it != rule.ips.end(); ++it) {
                match = it->contains(address);
            }
            if (match) {
                return rule.outbound;
            }
        }
        return Outbound::proxy;
    }

    namespace
    {
        using Json = nlohmann::json;

        // Gives nullptr alike for a value that is not an object, a missing key and a JSON null, so
        // a key set to null counts as absent. The pointer leads into the document and must not
        // outlive it.
        const Json* member(const Json& object, const char* name)
        {
            if (!object.is_object()) {
                return nullptr;
            }
            const auto it = object.find(name);
            return it == object.end() || it->is_null() ? nullptr : &*it;
        }

        // An absent value, a wrong type and an empty string all come back as "". Callers that need
        // a value only have to test for empty.
        std::string text(const Json* value)
        {
            return value && value->is_string() ? value->get<std::string>() : std::string();
        }

        // Accepts 443 and "443" but not 443.0, "443 " or an empty string. Digits too large for a
        // long long give no value instead of a wrapped one.
        std::optional<long long> integer(const Json* value)
        {
            if (value && value->is_number_integer()) {
                return value->get<long long>();
            }
            // A node list may give the port as a string of digits.
            if (value && value->is_string()) {
                const std::string digits = value->get<std::string>();
                long long number = 0;
                const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
                if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
                    return number;
                }
            }
            return std::nullopt;
        }

        std::string lower(std::string text)
        {
            // Changes ASCII letters only, whatever the locale, so the bytes of a UTF-8 name stay
            // as they are.
            for (char& c : text) {
                if (c >= 'A' && c <= 'Z') {
                    c = char(c - 'A' + 'a');
                }
            }
            return text;
        }

        // geoip codes, from "ip" ("geoip:cn") or "geoip" ("cn"); "private" is the ranges.
        void addCountry(Rule& rule, const std::string& code)
        {
            // Callers pass the code through lower() first, so "geoip:PRIVATE" is recognised here
            // too.
            if (code == "private") {
                rule.privateRanges = true;
            } else if (!code.empty()) {
                rule.countries.push_back(code);
            }
        }

        // The conditions on names and countries: "domain" (with "geosite:" entries), "geoip",
        // "geosite". Rules.h compiles them against the core's own data files.
        void parseNameConditions(const Json& entry, Rule& rule)
        {
            for (const char* key : {"domain", "geoip", "geosite"}) {
                const Json* list = member(entry, key);
                if (!list || !list->is_array()) {
                    continue;
                }
                for (const Json& item : *list) {
                    const std::string value = text(&item);
                    // Items that are not strings arrive here as empty text and are skipped, not
                    // reported.
                    if (value.empty()) {
                        continue;
                    }
                    if (std::string(key) == "geoip") {
                        addCountry(rule, lower(value));
                    } else if (std::string(key) == "geosite") {
                        rule.sites.push_back(lower(value));
                    } else if (value.rfind("geosite:", 0) == 0) {
                        // 8 is the length of "geosite:", so "geosite:CN" under "domain" is stored
                        // as "cn", just as "CN" under "geosite" would be.
                        rule.sites.push_back(lower(value.substr(8)));
                    } else {
                        // Unlike the codes, a domain entry keeps its case and any prefix it
                        // carries.
                        rule.domains.push_back(value);
                    }
                }
            }
        }

        // Rules decide per destination: by its address (ranges, countries) and, where the core
        // knows it, its name (domains, geosite categories).
        std::vector<Rule> parseRules(const Json& document, const Json& outbounds)
        {
            std::vector<Rule> rules;
            const Json* routing = member(document, "routing");
            const Json* list = routing ? member(*routing, "rules") : nullptr;
            if (!list || !list->is_array()) {
                // No rules is a valid result: Config::route then answers proxy for every address.
                return rules;
            }
            for (const Json& entry : *list) {
                if (!entry.is_object()) {
                    throw ConfigError("routing.rules holds something that is not a rule");
                }
                const std::string tag = text(member(entry, "outbound"));
                Rule rule;
                bool known = false;
                for (const Json& outbound : outbounds) {
                    // The rule stores what the outbound does, not its tag, and the first outbound
                    // with the tag decides. A protocol is checked only when a rule names its
                    // outbound, so an unused outbound of another kind does no harm.
                    if (text(member(outbound, "tag")) == tag) {
                        const std::string protocol = text(member(outbound, "protocol"));
                        if (protocol == "trojan") {
                            rule.outbound = Outbound::proxy;
                        } else if (protocol == "freedom") {
                            rule.outbound = Outbound::direct;
                        } else if (protocol == "blackhole") {
                            rule.outbound = Outbound::block;
                        } else {
                            throw ConfigError(
                                "outbound \"" + tag + "\" has an unsupported protocol \"" + protocol + "\"");
                        }
                        known = true;
                        break;
                    }
                }
                if (!known) {
                    throw ConfigError("a routing rule names the unknown outbound \"" + tag + "\"");
                }
                const Json* ips = member(entry, "ip");
                if (ips && ips->is_array()) {
                    for (const Json& ip : *ips) {
                        const std::string value = text(&ip);
                        if (value.rfind("geoip:", 0) == 0) {
                            addCountry(rule, lower(value.substr(6)));
                        } else if (const auto cidr = Cidr::parse(value)) {
                            // An entry that is neither a country nor an IPv4 range, such as an
                            // IPv6 range, is left out without an error.
                            rule.ips.push_back(*cidr);
                        }
                    }
                }
                parseNameConditions(entry, rule);
                // A rule matches everything only if it states no condition at all. "port" and
                // "network" are listed although nothing here reads their values: without them, a
                // rule limited to a port would pass for a catch-all. An empty list still counts as
                // a condition, a null does not.
                rule.catchAll = true;
                for (const char* condition : {"ip", "domain", "geoip", "geosite", "port", "network"}) {
                    if (member(entry, condition)) {
                        rule.catchAll = false;
                    }
                }
                // Keeps only rules with something left to match on. A rule whose "ip" held nothing
                // but IPv6 ranges ends up with no condition and is dropped, as is one with only a
                // port.
                if (rule.catchAll || rule.privateRanges || !rule.ips.empty() || !rule.countries.empty()
                    || !rule.domains.empty() || !rule.sites.empty()) {
                    rules.push_back(std::move(rule));
                }
            }
            return rules;
        }

        void parseTun(const Json& document, Config& config)
        {
            // The default when no tun inbound gives an IPv4 address. The literal parses, so the
            // dereference has a value.
            config.tunAddress = *parseIp4("198.18.0.1");
            const Json* inbounds = member(document, "inbounds");
            if (!inbounds || !inbounds->is_array()) {
                return;
            }
            for (const Json& inbound : *inbounds) {
                if (text(member(inbound, "protocol")) != "tun") {
                    continue;
                }
                const Json* settings = member(inbound, "settings");
                if (!settings) {
                    return;
                }
                if (const Json* path = member(*settings, "tcpPath")) {
                    // A tcpPath that is not a string reads as "" and is refused below. "auto"
                    // changes nothing, leaving the value Config starts with.
                    const std::string value = text(path);
                    if (value == "redirect") {
                        config.tcpPath = TcpPath::redirect;
                    } else if (value == "tun") {
                        config.tcpPath = TcpPath::tun;
                    } else if (value != "auto") {
                        throw ConfigError("the tun inbound's tcpPath must be \"auto\", \"redirect\" or \"tun\"");
                    }
                }
                // An mtu that is missing or not a whole number leaves the default; one outside the
                // range is an error.
                if (const auto mtu = integer(member(*settings, "mtu"))) {
                    if (*mtu < 576 || *mtu > 65535) {
                        throw ConfigError("the tun inbound's mtu must be within 576..65535");
                    }
                    config.mtu = int(*mtu);
                }
                const Json* addresses = member(*settings, "address");
                if (addresses && addresses->is_array()) {
                    for (const Json& address : *addresses) {
                        const std::string value = text(&address);
                        const auto cidr = Cidr::parse(value);
                        if (value.find(':') != std::string::npos) {
                            continue; // an IPv6 address: IPv6 is refused, not carried
                        }
                        // An address without a slash parses as /32 and is refused here too; the
                        // smallest network allowed is a /30, with four addresses.
                        if (!cidr || cidr->length > 30) {
                            throw ConfigError("the tun inbound's address \"" + value
                                + "\" is not an IPv4 network of at least four addresses");
                        }
                        const Ip4 own = *parseIp4(value.substr(0, value.find('/')));
                        // The core's own address and the one after it, its virtual peer, must both
                        // be hosts: the kernel drops a segment from the network's broadcast address.
                        const auto hostBits = Ip4((std::uint64_t(1) << (32 - cidr->length)) - 1);
                        const auto isHost = [hostBits](Ip4 a) {
                            return (a & hostBits) != 0 && (a & hostBits) != hostBits;
                        };
                        if (!isHost(own) || !isHost(own + 1)) {
                            throw ConfigError("the tun inbound's address \"" + value
                                + "\" leaves no host address after it in its network");
                        }
                        config.tunAddress = own;
                        config.tunPrefix = cidr->length;
                        // The first IPv4 address is used and later ones are not looked at.
                        break;
                    }
                }
                // Only the first tun inbound counts; any others are ignored.
                return;
            }
        }
    }

    namespace
    {
        // Only IPv4 servers: the core carries IPv4. Names and other forms are passed over. A server
        // the rules send direct would take every name out of the tunnel, so it is refused, and so
        // is a configuration with none: no name would resolve, and the password check needs one.
        void parseDns(const Json& document, Config& config)
        {
            const Json* dns = member(document, "dns");
            const Json* servers = dns ? member(*dns, "servers") : nullptr;
            if (servers && servers->is_array()) {
                for (const Json& server : *servers) {
                    // A server may be a plain string or an object with an "address".
                    const Json* address = server.is_object() ? member(server, "address") : &server;
                    const auto ip = parseIp4(text(address));
                    if (!ip) {
                        continue;
                    }
                    // Private addresses go direct whatever the rules say. A rule that blocks the
                    // server's address blocks connections to it, not the queries the core carries.
                    if (isPrivate(*ip) || config.route(*ip) == Outbound::direct) {
                        throw ConfigError("the DNS server " + formatIp4(*ip)
                            + " would not be asked through the node: the routing rules send it direct");
                    }
                    config.dnsServers.push_back(*ip);
                }
            }
            // This also guards the code below, which dereferences dns: a server can only have been
            // added if dns was there.
            if (config.dnsServers.empty()) {
                throw ConfigError("no DNS server: dns.servers names no IPv4 address");
            }
            // Resolvers reached directly, so any IPv4 address will do, a LAN's own too.
            if (const Json* direct = member(*dns, "directServers"); direct && direct->is_array()) {
                for (const Json& server : *direct) {
                    const Json* address = server.is_object() ? member(server, "address") : &server;
                    if (const auto ip = parseIp4(text(address))) {
                        config.directDnsServers.push_back(*ip);
                    }
                }
            }
            if (const Json* timeout = member(*dns, "timeout"); timeout && timeout->is_number()) {
                const double seconds = timeout->get<double>();
                // Written as a negated range so that a NaN, which fails every comparison, is
                // refused as well.
                if (!(seconds >= 0.1 && seconds <= 60)) {
                    throw ConfigError("dns.timeout must be within 0.1..60 seconds");
                }
                // Whole milliseconds, with any fraction cut off: 2.5 seconds gives 2500. The range
                // check keeps the result within 100..60000.
                config.dnsTimeoutMs = int(seconds * 1000);
            }
        }
    }

    Config parseConfig(const Json& document)
    {
        if (!document.is_object()) {
            throw ConfigError("the configuration is not a JSON object");
        }
        const Json* outbounds = member(document, "outbounds");
        // The empty test must come before [0], since indexing past the end of a const JSON array
        // is undefined.
        if (!outbounds || !outbounds->is_array() || outbounds->empty() || !member((*outbounds)[0], "settings")) {
            throw ConfigError("no node: outbounds[0].settings is missing");
        }
        const Json& first = (*outbounds)[0];
        const Json& settings = *member(first, "settings");
        // Presence is checked first so that the error can name the missing key; type and content
        // are checked further down.
        for (const char* key : {"address", "port", "password"}) {
            if (!member(settings, key)) {
                throw ConfigError(std::string("no node: outbounds[0].settings lacks ") + key);
            }
        }
        if (const std::string protocol = text(member(first, "protocol")); protocol != "trojan") {
            throw ConfigError("outbounds[0] must be a trojan node, not \"" + protocol + "\"");
        }

        Config config;
        config.nodeAddress = text(member(settings, "address"));
        // Also catches an address that is not a string, which text() turns into "".
        if (config.nodeAddress.empty()) {
            throw ConfigError("no node: outbounds[0].settings.address is empty");
        }
        const auto port = integer(member(settings, "port"));
        // Checked before the cast to 16 bits, which would turn 65537 into 1.
        if (!port || *port < 1 || *port > 65535) {
            throw ConfigError("the node's port must be within 1..65535");
        }
        config.nodePort = std::uint16_t(*port);
        config.password = text(member(settings, "password"));
        if (config.password.empty()) {
            throw ConfigError("the node's password is empty");
        }
        // An "ip" setting comes first, then the address itself if it is a literal. For a host name
        // without a usable "ip", nodeIp stays empty.
        config.nodeIp = parseIp4(text(member(settings, "ip")));
        if (!config.nodeIp) {
            config.nodeIp = parseIp4(config.nodeAddress);
        }
        config.sni = text(member(settings, "sni"));
        if (config.sni.empty()) {
            config.sni = config.nodeAddress;
        }
        parseTun(document, config);
        config.rules = parseRules(document, *outbounds);
        // Must follow parseRules: with no rules yet, route would answer proxy and a server sent
        // direct would be missed.
        parseDns(document, config);
        return config;
    }

    Config loadConfig(const std::string& path)
    {
        // Read as root from the user's directory: never through a link, and only a file of the
        // user who ran sudo (or root's), so the file cannot make root read another.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link.
        // O_NONBLOCK keeps it from waiting on a pipe that has no writer; the regular-file test
        // below then refuses the pipe.
        if (fd < 0) {
            throw ConfigError("cannot read " + path + (errno == ELOOP ? ": it is a link" : ""));
        }
        std::string text;
        struct stat status{};
        const char* sudoUid = std::getenv("SUDO_UID");
        // fstat looks at the open descriptor, not the path, so the file checked is the file read
        // even if the path is replaced meanwhile. SUDO_UID is compared as decimal text; when it is
        // unset, only root's files and those of the effective user pass.
        const bool owned = fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
            && (status.st_uid == 0 || status.st_uid == geteuid()
                || (sudoUid && std::to_string(status.st_uid) == sudoUid));
        if (owned) {
            char chunk[65536];
            for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
                text.append(chunk, std::size_t(got));
                // Bounds the memory a huge file can take: reading stops once 16 MiB (16777216
                // bytes) is passed, at most one chunk beyond it.
                if (text.size() > (16u << 20)) {
                    break;
                }
            }
        }
        // Closed before the ownership error is thrown, so that a refused file does not leave its
        // descriptor open.
        close(fd);
        if (!owned) {
            throw ConfigError(path + " is not a file of the user who started the core");
        }
        // The false turns parse exceptions off, so bad JSON comes back as a discarded value and is
        // reported as a ConfigError like the rest.
        const Json document = Json::parse(text, nullptr, false);
        if (document.is_discarded()) {
            throw ConfigError(path + " is not valid JSON");
        }
        try {
            return parseConfig(document);
        } catch (const ConfigError& error) {
            // parseConfig knows only the document, so the path is added to its message here.
            throw ConfigError(path + ": " + error.what());
        }
    }
}
