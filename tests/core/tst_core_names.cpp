// How the core knows a connection's name and matches it: name lists in their written forms, the
// domain-list file format, the first bytes of a connection (TLS server name, HTTP Host) and the
// DNS messages it answers and learns from.
#include "DnsCache.h"
#include "DnsMessage.h"
#include "DomainList.h"
#include "GeoSite.h"
#include "Sniff.h"

#include <QTest>

#include <openssl/ssl.h>

using namespace vantrel;

namespace
{
    // The size is passed on, so zero bytes inside a message survive the conversion.
    std::string bytes(const std::uint8_t* data, std::size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

    // A real ClientHello, as OpenSSL sends it for the name (none when empty).
    std::string clientHello(const char* name)
    {
        // No socket is involved: both directions are memory BIOs, and whatever the client would
        // send collects in the outgoing one. The text returned begins with the TLS record header.
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // The SSL object owns both BIOs from here on, so SSL_free releases them and they must not
        // be freed separately.
        SSL_set_bio(ssl, in, out);
        // Without this call the hello carries no server_name extension, which is the case the
        // nameless row needs.
        if (*name) {
            SSL_set_tlsext_host_name(ssl, name);
        }
        SSL_set_connect_state(ssl);
        // The handshake cannot finish: it writes the ClientHello, finds nothing to read and
        // returns. Its result is therefore expected to be a failure and is not looked at.
        SSL_do_handshake(ssl);
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        // The pointer leads into the BIO's own buffer, so the bytes are copied before SSL_free
        // takes that buffer away.
        std::string hello(data, std::size_t(size));
        SSL_free(ssl);
        SSL_CTX_free(context);
        return hello;
    }

    // A query for name and type, with the recursion flag, as a stub resolver sends it.
    std::string query(const std::string& name, std::uint16_t type, std::uint16_t id = 0x1234)
    {
        // The 12-byte header, high bytes first: the ID, the flags 0x0100 (recursion desired), one
        // question, and zero for the three record counts.
        std::string q = {char(id >> 8), char(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
        std::size_t start = 0;
        while (start < name.size()) {
            const std::size_t dot = std::min(name.find('.', start), name.size());
            q.push_back(char(dot - start));
            q.append(name, start, dot - start);
            start = dot + 1;
        }
        // The zero-length root label ends the name; the type and class 1 (IN) follow directly.
        q.push_back(0);
        q += {char(type >> 8), char(type & 0xff), 0, 1};
        return q;
    }

    const std::uint8_t* u8(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }
}

// Qt Test pairs a slot with the slot of the same name plus "_data" and runs it once for each row,
// so renaming one means renaming the other.
class TestCoreNames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The bare rows and the "domain:" rows follow one rule: the name itself or anything below it,
    // cut at a label boundary. That is why "notbaidu.com" fails although it ends in "baidu.com".
    // Only "keyword:" may match in the middle of a label.
    void domainForms_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        QTest::newRow("bare: the name") << "baidu.com" << "baidu.com" << true;
        QTest::newRow("bare: a subdomain") << "baidu.com" << "www.baidu.com" << true;
        QTest::newRow("bare: not a longer label") << "baidu.com" << "notbaidu.com" << false;
        QTest::newRow("domain: a deep subdomain") << "domain:qq.com" << "a.b.c.qq.com" << true;
        QTest::newRow("domain: a top-level domain") << "domain:cn" << "gov.cn" << true;
        QTest::newRow("domain: not its parent") << "domain:www.qq.com" << "qq.com" << false;
        QTest::newRow("full: the name") << "full:www.qq.com" << "www.qq.com" << true;
        QTest::newRow("full: not a subdomain") << "full:qq.com" << "www.qq.com" << false;
        QTest::newRow("keyword: inside a label") << "keyword:taobao" << "img.taobaocdn.com" << true;
        QTest::newRow("keyword: absent") << "keyword:taobao" << "tmall.com" << false;
        // Here the entry is the unusual side: capitals and the trailing dot must be gone once it
        // is added, since the name looked up is already in its plain form.
        QTest::newRow("written in capitals") << "full:WWW.QQ.COM." << "www.qq.com" << true;
        QTest::newRow("an empty name matches nothing") << "domain:cn" << "" << false;
    }

    void domainForms()
    {
        QFETCH(QString, entry);
        QFETCH(QString, name);
        QFETCH(bool, matches);
        DomainList list;
        QVERIFY(list.addEntry(entry.toStdString()));
        // The name is normalized before the lookup, as the entry is on its way in; a comparison of
        // differing spellings would miss.
        QCOMPARE(list.matches(DomainList::normalize(name.toStdString())), matches);
    }

    void refusesOtherForms()
    {
        DomainList list;
        for (const char* entry : {"regexp:^a$", "geoip:cn", "full:", "bad name.com", ""}) {
            QVERIFY2(!list.addEntry(entry), entry);
        }
        // A refused entry must leave no trace, not even an empty rule that could match later.
        QVERIFY(list.empty());
    }

    // What the build compiles comes back, category by category; other clients' files carry
    // capital codes, attributes and regular expressions, which are read past.
    void siteListsRoundTrip()
    {
        using geosite::Entry;
        using Kind = DomainList::Kind;
        std::vector<Entry> cn;
        std::string error;
        // One source covers the layout a line may have: a comment, a blank line, indentation, an
        // inline comment and a CR before the line end. None of it may end up in a name.
        QVERIFY(geosite::parseSource("# comment\n\ndomain:cn\n  baidu.com  # inline\nfull:www.qq.com\r\nkeyword:taobao\n",
            cn, error));
        QCOMPARE(cn, (std::vector<Entry>{{Kind::domain, "cn"}, {Kind::domain, "baidu.com"}, {Kind::full, "www.qq.com"},
                         {Kind::keyword, "taobao"}}));
        // "ads" is written but not asked for below, so the count of two also shows that read
        // returns requested categories only.
        std::string data = geosite::write({{"CN", cn}, {"ads", {{Kind::domain, "ads.example"}}}});
        // A category another client wrote: a regular expression (type 1) and an attribute (field 3).
        const std::string regexDomain = std::string("\x08\x01\x12\x03^a$", 7);
        // An attribute as a length-delimited field 3 of two bytes, holding an empty field 1. The
        // explicit length keeps the final zero, at which a plain literal would be cut.
        const std::string attribute = std::string("\x1a\x02\x0a\x00", 4);
        const std::string plainDomain = std::string("\x08\x02\x12\x0b" "example.org", 15) + attribute;
        // Lengths are varints, and one char is enough only below 128. The entries are 7 and 19
        // bytes, which makes the category 7 + 2 + 7 + 2 + 19 = 37 bytes. A longer example would
        // need a two-byte length.
        const std::string site = std::string("\x0a\x05OTHER", 7) + "\x12" + char(regexDomain.size()) + regexDomain + "\x12"
            + char(plainDomain.size()) + plainDomain;
        // Categories are a repeated field 1, so another one is added by appending it to the
        // finished data.
        data += "\x0a" + std::string(1, char(site.size())) + site;

        std::map<std::string, DomainList> found;
        QVERIFY2(geosite::read(data, {"cn", "other", "missing"}, found, error), error.c_str());
        // "missing" is in no category of the data: that is no error, and it gets no entry in the
        // map either. "CN" and "OTHER" are found under their lower-case codes.
        QCOMPARE(found.size(), std::size_t(2));
        QVERIFY(found["cn"].matches("www.baidu.com"));
        QVERIFY(found["cn"].matches("mail.gov.cn"));
        QVERIFY(found["cn"].matches("www.qq.com"));
        QVERIFY(!found["cn"].matches("qq.com"));
        QVERIFY(found["cn"].matches("detail.taobao.org"));
        QVERIFY(found["other"].matches("www.example.org"));
        // Of the two domains in this category the regular expression is dropped, and the one with
        // the attribute stays.
        QCOMPARE(found["other"].size(), std::size_t(1));
    }

    void refusesBrokenLists_data()
    {
        QTest::addColumn<QByteArray>("data");
        // The category claims 0x40 = 64 bytes, but two are left.
        QTest::newRow("length past the end") << QByteArray("\x0a\x40\x0a\x02", 4);
        // Both 0xff bytes have the continuation bit set, so the number is still open when the
        // three-byte category ends.
        QTest::newRow("unterminated varint") << QByteArray("\x0a\x03\x10\xff\xff", 5);
        QTest::newRow("field 0") << QByteArray("\x00\x01", 2);
        // The outer length is right: six bytes. Inside, after the code "cn", a domain claims nine
        // bytes where none are left, so the inner length has to be checked against the category
        // too.
        QTest::newRow("a domain past its category") << QByteArray("\x0a\x06\x0a\x02" "cn\x12\x09", 8);
        // A source list handed over uncompiled. Its first byte, "d" = 0x64, reads as field 12 with
        // wire type 4, the end of a group that was never opened.
        QTest::newRow("text") << QByteArray("domain:cn\n");
    }

    void refusesBrokenLists()
    {
        QFETCH(QByteArray, data);
        std::map<std::string, DomainList> found;
        std::string error;
        QVERIFY(!geosite::read(std::string_view(data.constData(), std::size_t(data.size())), {"cn"}, found, error));
        QVERIFY(!error.empty());
    }

    void refusesBadSourceLines()
    {
        std::vector<geosite::Entry> entries;
        std::string error;
        QVERIFY(!geosite::parseSource("baidu.com\nregexp:.*\\.cn$\n", entries, error));
        // Lines are counted from 1, and the first line, which is good, counts as well.
        QVERIFY2(QString::fromStdString(error).startsWith("line 2:"), error.c_str());
    }

    void sniffs_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("name");
        // The name is sent in mixed case, so the expected lower-case result shows that the sniffer
        // folds it.
        const std::string hello = clientHello("WWW.Baidu.com");
        const auto qb = [](const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); };
        QTest::newRow("ClientHello") << qb(hello) << int(sniff::Result::found) << "www.baidu.com";
        // needMore says that later bytes can still decide; none is final. A truncated hello must
        // therefore not be reported as none, or its name would be lost, while a complete hello
        // without a name must not ask for more.
        QTest::newRow("ClientHello, its first segment") << qb(hello.substr(0, 100)) << int(sniff::Result::needMore) << "";
        // Three bytes hold the record type and version; the record's length, in the next two, has
        // not arrived.
        QTest::newRow("ClientHello, its record header") << qb(hello.substr(0, 3)) << int(sniff::Result::needMore) << "";
        QTest::newRow("ClientHello without a name") << qb(clientHello("")) << int(sniff::Result::none) << "";
        QTest::newRow("a TLS alert") << QByteArray("\x15\x03\x03\x00\x02\x02\x28", 7) << int(sniff::Result::none) << "";
        QTest::newRow("HTTP Host") << QByteArray("GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: Www.QQ.com:8080\r\n\r\n")
                                   << int(sniff::Result::found) << "www.qq.com";
        // The head is not finished, but the Host line is, and that is enough. The tab before the
        // value and the space after it are cut off.
        QTest::newRow("HTTP host in lower case")
            << QByteArray("POST /a HTTP/1.1\r\nhost:\tm.jd.com \r\n") << int(sniff::Result::found) << "m.jd.com";
        QTest::newRow("HTTP head still coming") << QByteArray("GET / HTTP/1.1\r\nAccept: */*\r\n")
                                                << int(sniff::Result::needMore) << "";
        QTest::newRow("HTTP method still coming") << QByteArray("GE") << int(sniff::Result::needMore) << "";
        QTest::newRow("HTTP head without Host") << QByteArray("GET / HTTP/1.0\r\nAccept: */*\r\n\r\n")
                                                << int(sniff::Result::none) << "";
        // An address in brackets is not a name, so a Host header that is present still gives none.
        QTest::newRow("HTTP IPv6 literal") << QByteArray("GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n")
                                           << int(sniff::Result::none) << "";
        QTest::newRow("SSH client banner") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << int(sniff::Result::none) << "";
    }

    void sniffs()
    {
        QFETCH(QByteArray, start);
        QFETCH(int, result);
        QFETCH(QString, name);
        std::string found;
        QCOMPARE(int(sniff::name(reinterpret_cast<const std::uint8_t*>(start.constData()), std::size_t(start.size()), found)),
            result);
        // Compared for every row: where no name was found, the output string must have stayed
        // empty.
        QCOMPARE(QString::fromStdString(found), name);
    }

    // AAAA is answered here while IPv6 is not carried: the same ID and question, no records.
    void answersEmpty()
    {
        const std::string q = query("www.Baidu.com", dns::typeAAAA, 0xbeef);
        const auto question = dns::question(u8(q), q.size());
        QVERIFY(question);
        QCOMPARE(question->name, std::string("www.baidu.com"));
        QCOMPARE(question->type, dns::typeAAAA);
        std::uint8_t answer[512];
        // The answer is as long as the query because only two flag bytes differ. The question is
        // echoed with its capitals, although the parsed name above is in lower case.
        const std::size_t n = dns::emptyAnswer(u8(q), q.size(), dns::noError, answer);
        QCOMPARE(n, q.size());
        std::string expected = q;
        expected[2] = char(0x81); // an answer, recursion desired
        expected[3] = char(0x80); // recursion available, no error
        QCOMPARE(bytes(answer, n), expected);
        QVERIFY(!dns::question(answer, n)); // an answer is no query
        // One byte less than the 12-byte header.
        QVERIFY(!dns::question(u8(q), 11));
    }

    // The addresses of an answer are learnt under the name asked, through a CNAME chain with
    // compressed names.
    void learnsAddresses()
    {
        // The query takes 31 bytes: the name starts at 12 (0x0c), its "com" at 22 (0x16). The
        // CNAME record's 12 fixed bytes follow, so its target begins at 43 (0x2b). The pointers
        // below depend on these offsets and change with the name.
        std::string a = query("www.baidu.com", dns::typeA);
        a[2] = char(0x81);
        a[3] = char(0x80);
        a[7] = 3; // three answers
        // www.baidu.com CNAME www.a.shifen.com, the last label a pointer to the question's "com".
        a += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x02\x58\x00\x0f", 12)
            + std::string("\x03www\x01" "a\x06shifen\xc0\x16", 15);
        const auto record = [](std::uint8_t ttlLow, std::uint8_t last) {
            return std::string("\xc0\x2b\x00\x01\x00\x01\x00\x00\x00", 9) + char(ttlLow) + std::string("\x00\x04\xdc\xb5\x26", 5)
                + char(last);
        };
        // Both address records belong to the CNAME's target, by the pointer 0xc02b, not to the
        // name asked. 0xdc 0xb5 0x26 is 220.181.38.
        a += record(60, 149) + record(5, 150);
        std::string name;
        std::vector<std::pair<Ip4, std::uint32_t>> seen;
        QVERIFY(dns::forEachAddress(u8(a), a.size(), name, [&seen](Ip4 ip, std::uint32_t ttl) { seen.emplace_back(ip, ttl); }));
        QCOMPARE(name, std::string("www.baidu.com"));
        QCOMPARE(seen.size(), std::size_t(2));
        QCOMPARE(seen[0], std::make_pair(*parseIp4("220.181.38.149"), std::uint32_t(60)));
        QCOMPARE(seen[1], std::make_pair(*parseIp4("220.181.38.150"), std::uint32_t(5)));

        a[3] = char(0x83); // NXDOMAIN: nothing to learn
        // The three records are still in the message; the response code alone must keep the
        // callback from being called.
        QVERIFY(!dns::forEachAddress(u8(a), a.size(), name, [](Ip4, std::uint32_t) { QFAIL("learnt"); }));
    }

    void cacheKeepsNamesForTheirTtl()
    {
        DnsCache cache(2);
        const Ip4 one = 1, two = 2, three = 3;
        cache.add(one, "one.example", 300, 1000);
        cache.add(two, "two.example", 0, 1000); // a TTL of 0 lasts the moment a connection needs
        // A TTL below the minimum is raised to it. The last second counts as valid, here and for
        // the 300 seconds added at 1000: found at 1300, gone at 1301.
        QCOMPARE(cache.find(two, 1000 + DnsCache::minimumTtl), std::string_view("two.example"));
        QCOMPARE(cache.find(two, 1001 + DnsCache::minimumTtl), std::string_view());
        QCOMPARE(cache.find(one, 1300), std::string_view("one.example"));
        QCOMPARE(cache.find(one, 1301), std::string_view());
        // No sweep was called: looking up the expired names is what removed them.
        QCOMPARE(cache.size(), std::size_t(0));

        // Full, the least recently used goes first.
        cache.add(one, "one.example", 300, 0);
        cache.add(two, "two.example", 300, 0);
        // This lookup is part of the test: it makes "one" the more recently used, so adding
        // "three" pushes out "two" although both were added at the same time.
        QCOMPARE(cache.find(one, 1), std::string_view("one.example"));
        cache.add(three, "three.example", 300, 1);
        QCOMPARE(cache.size(), std::size_t(2));
        QCOMPARE(cache.find(two, 1), std::string_view());
        QCOMPARE(cache.find(one, 1), std::string_view("one.example"));
        // Adding an address that is already held replaces its name.
        cache.add(three, "again.example", 300, 2);
        QCOMPARE(cache.find(three, 2), std::string_view("again.example"));
    }
};

// No QCoreApplication is created; nothing here needs an event loop. The .moc include must stay
// below, since the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestCoreNames)
#include "tst_core_names.moc"
