// The HTTP client against the scripted server on real loopback sockets, plain and TLS: what goes
// out, which answers count, how bodies are read, and where it gives up.

#include "TestSupport.h"
#include "fixtures/TestCa.h"
#include "fixtures/TestHttpServer.h"
#include "net/HttpNetwork.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using Json = HttpNetwork::Json;
using Body = HttpNetwork::Body;

namespace
{
    // Two loopback addresses let the plain and the TLS server both listen on port 443 at the same
    // time.
    const QHostAddress kPlainAddress(QStringLiteral("127.0.0.10"));
    const QHostAddress kTlsAddress(QStringLiteral("127.0.0.11"));
    // Nothing listens here: connections are refused.
    const QString kNobody = QStringLiteral("http://127.0.0.12:443/x");

    constexpr qint64 kMiB = 1024 * 1024;

    // Waits for the fetch to end, so a case reads like blocking code. A failure is not thrown at
    // the case but found in the outcome's error.
    Outcome<Body> post(const QString& url, Json data = Json::object())
    {
        return awaitTask(HttpNetwork::postJson(url, std::move(data)));
    }

    Outcome<Body> post(const QUrl& url, Json data = Json::object())
    {
        return post(url.toString(), std::move(data));
    }

    // Null both for a failed fetch and for an answer that was parsed as JSON. The pointer leads
    // into the outcome, so the outcome must be a named variable that outlives it.
    const QString* textOf(const Outcome<Body>& outcome)
    {
        return outcome.value ? std::get_if<QString>(&*outcome.value) : nullptr;
    }

    const Json* jsonOf(const Outcome<Body>& outcome)
    {
        return outcome.value ? std::get_if<Json>(&*outcome.value) : nullptr;
    }

    // The outcome as one line for failure messages.
    QByteArray describe(const Outcome<Body>& outcome)
    {
        // The order matters: the last line dereferences textOf() unchecked, which holds because by
        // then the fetch is done, has a value and that value is not JSON.
        if (!outcome.done) {
            return "still running";
        }
        if (!outcome.value) {
            return "failed: " + outcome.error.toUtf8();
        }
        if (const Json* json = jsonOf(outcome)) {
            return "JSON: " + QByteArray::fromStdString(json->dump()).left(200);
        }
        return "text: " + textOf(outcome)->left(200).toUtf8();
    }

    // An answer whose body comes in pieces of chunkSize bytes, intervalMs apart. 300 bytes in
    // pieces of 10 at 100 ms take about 3 s.
    ScriptedResponse dripping(QByteArray body, int chunkSize, int intervalMs)
    {
        ScriptedResponse r = ScriptedResponse::text(std::move(body), "text/plain");
        r.bodyChunkSize = chunkSize;
        r.bodyChunkIntervalMs = intervalMs;
        return r;
    }

    // The depth is the number of brackets on each side: nestedArrays(2, "1") is [[1]].
    QByteArray nestedArrays(int depth, const QByteArray& inner)
    {
        return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
    }

    // {"a":{"a":...{}...}} with depth objects in all.
    QByteArray nestedObjects(int depth)
    {
        // The innermost {} counts as one level, hence depth - 1 wrappers: depth 3 gives
        // {"a":{"a":{}}}. The depth must be at least 1.
        return QByteArray("{\"a\":").repeated(depth - 1) + "{}" + QByteArray(depth - 1, '}');
    }

    // Changes the limits the whole process shares. cleanup() puts the defaults back, so a case
    // needs no restoring of its own, even when it fails halfway.
    void setLimits(int connectMs, int receiveMs)
    {
        HttpNetwork::limits().connect = std::chrono::milliseconds(connectMs);
        HttpNetwork::limits().receive = std::chrono::milliseconds(receiveMs);
    }
}

class TestHttpNetwork : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::optional<TestCa> m_ca;
    std::optional<TestCa> m_stranger; // a CA nobody trusts, with its own certificate for the TLS address
    std::unique_ptr<TestHttpServer> m_http;
    std::unique_ptr<TestHttpServer> m_https;

    // Without a CA of its own the TLS server uses m_ca, which initTestCase() must have made by
    // then. Returns null when the address cannot be bound, so callers check the result before
    // using it.
    std::unique_ptr<TestHttpServer> startServer(bool tls, const TestCa* ca = nullptr)
    {
        std::optional<TestHttpServer::Tls> files;
        if (tls) {
            files = TestHttpServer::Tls{(ca ? ca : &*m_ca)->certFile, (ca ? ca : &*m_ca)->keyFile};
        }
        auto server = std::make_unique<TestHttpServer>(tls ? kTlsAddress : kPlainAddress, 443, files);
        if (!server->listen()) {
            qWarning("%s", qPrintable(server->errorString()));
            return nullptr;
        }
        return server;
    }

    TestHttpServer& server(bool tls) { return tls ? *m_https : *m_http; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Both authorities issue for the same TLS address, so in untrustedServerFails() the signer
        // is the one thing wrong with the certificate. Separate directories keep their files from
        // overwriting each other.
        m_ca = TestCa::create(m_dir.filePath(QStringLiteral("trusted")), kTlsAddress.toString());
        QVERIFY(m_ca);
        m_stranger = TestCa::create(m_dir.filePath(QStringLiteral("stranger")), kTlsAddress.toString());
        QVERIFY(m_stranger);

        // Trusted by this process only, and before the client makes its first request.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        const auto caCerts = QSslCertificate::fromPath(m_ca->caCertFile, QSsl::Pem);
        // fromPath() gives an empty list when it can read nothing. Without this check that would
        // show up later as puzzling failures in the TLS cases.
        QCOMPARE(caCerts.size(), 1);
        config.addCaCertificates(caCerts);
        QSslConfiguration::setDefaultConfiguration(config);
    }

    void init()
    {
        // New servers for each case and each data row: recorded requests and connection counts
        // start at zero, and answers left in a queue do not reach the next row.
        m_http = startServer(false);
        QVERIFY(m_http);
        m_https = startServer(true);
        QVERIFY(m_https);
    }

    void cleanup()
    {
        m_http.reset();
        m_https.reset();
        // The next case gets a new server on the same address; the client must not find a
        // connection to this one still waiting in its cache.
        HttpNetwork::client().clearConnectionCache();
        // Undoes setLimits(). Cases such as defaultBudgetCoversHandshakeAndHeaders() set nothing
        // and depend on finding the defaults here.
        HttpNetwork::limits() = HttpNetwork::Limits{};
    }

    // Other cases have these numbers built in: five and six redirects, 64 and 65 levels, 4 MiB and
    // one byte more. Changing a default means changing those rows too.
    void defaultLimits()
    {
        const HttpNetwork::Limits& limits = HttpNetwork::limits();
        QCOMPARE(limits.connect, std::chrono::milliseconds(5000));
        QCOMPARE(limits.receive, std::chrono::milliseconds(3000));
        QCOMPARE(limits.maxRedirects, 5);
        QCOMPARE(limits.maxBodyBytes, 4 * kMiB);
        QCOMPARE(limits.maxJsonDepth, 64);
    }

    void oneSharedClient()
    {
        // Taken before the request and compared after it, so a client replaced while fetching
        // would be noticed.
        QNetworkAccessManager* first = &HttpNetwork::client();
        m_http->enqueue(ScriptedResponse::json("{}"));
        const auto outcome = post(m_http->url("/x"));
        QVERIFY2(outcome.value, describe(outcome));
        QCOMPARE(&HttpNetwork::client(), first);
    }

    void requestIsCompactJsonPost_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("data"); // parsed into the ordered JSON that is sent
        QTest::addColumn<QByteArray>("expectedBody");

        const QByteArray fields = R"({"user_id":"42","plateform":1})";
        QTest::newRow("plain fields") << false << "/vantrel/api/mobile/servers/list" << fields << fields;
        QTest::newRow("tls fields") << true << "/vantrel/api/mobile/servers/list" << fields << fields;
        // Blanks between tokens go, while the member order stays: "b" is still ahead of "a", which
        // a sorting JSON type would swap.
        QTest::newRow("spaced input, query kept")
            << false << "/a/b?x=1&y=2" << QByteArray(R"({ "b" : [ 1, 2 ], "a" : null })")
            << QByteArray(R"({"b":[1,2],"a":null})");
        // The length is in bytes, not characters.
        QTest::newRow("non-ASCII text") << true << "/u" << QByteArray(R"({"name":"Zoë ☃ 東京"})")
                                        << QByteArray(R"({"name":"Zoë ☃ 東京"})");
        QTest::newRow("empty object") << false << "/" << QByteArray("{}") << QByteArray("{}");
    }

    void requestIsCompactJsonPost()
    {
        QFETCH(bool, tls);
        QFETCH(QString, path);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, expectedBody);

        server(tls).enqueue(ScriptedResponse::json("{}"));
        // The URL is put together as text, with the path and query appended as written, so the
        // target the server records can be compared with the path byte for byte.
        const auto outcome = post(server(tls).baseUrl() + ":443" + path, Json::parse(data.toStdString()));
        QVERIFY2(outcome.value, describe(outcome));

        QCOMPARE(server(tls).requests().size(), 1);
        const RecordedRequest request = server(tls).requests().constFirst();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, path.toUtf8());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        // For the non-ASCII rows this is what tells bytes from characters: {"name":"Zoë ☃ 東京"} has
        // 19 characters but 26 bytes in UTF-8.
        QCOMPARE(request.header("Content-Length"), QByteArray::number(expectedBody.size()));
        QCOMPARE(request.body, expectedBody);
        QVERIFY(!request.hasHeader("Cookie"));
        QVERIFY(!request.hasHeader("Authorization"));
    }

    void cookiesAreNeitherKeptNorSent()
    {
        // Path=/ makes the cookie fit the later request to /list, so a client with a working
        // cookie jar would send it back there.
        ScriptedResponse withCookie = ScriptedResponse::json("{}");
        withCookie.headers.append({QByteArray("Set-Cookie"), QByteArray("session=abc123; Path=/")});
        m_http->enqueue(withCookie);
        m_http->enqueue(ScriptedResponse::json("{}"));

        QVERIFY(post(m_http->url("/login")).value);
        QVERIFY(post(m_http->url("/list")).value);
        QCOMPARE(m_http->requests().size(), 2);
        QVERIFY(!m_http->requests().at(1).hasHeader("Cookie"));
    }

    void onlyStatus2xxCounts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("succeeds");

        // 200 and 299 are the two ends of the accepted range; 199 and 300 below are their nearest
        // neighbours outside it.
        for (int status : {200, 201, 202, 204, 299}) {
            QTest::addRow("%d", status) << status << true;
        }
        for (int status : {199, 300, 304, 400, 401, 404, 500, 503}) {
            QTest::addRow("%d", status) << status << false;
        }
    }

    void onlyStatus2xxCounts()
    {
        QFETCH(int, status);
        QFETCH(bool, succeeds);

        m_http->enqueue(ScriptedResponse::json(R"({"ok":true})", status));
        const auto outcome = post(m_http->url("/status"));
        QVERIFY(outcome.done);
        QVERIFY2(bool(outcome.value) == succeeds, describe(outcome));
        // A 1xx status announces that a final answer will follow. For 199 the client may therefore
        // fail over something else, such as the missing answer, and its error need not name the
        // number.
        if (!succeeds && status >= 200) {
            QVERIFY2(outcome.error.contains(QString::number(status)), qPrintable(outcome.error));
        }
    }

    void redirectsFollowedUpToFive_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("succeeds");

        // Codes 301 and 302 stand beside 307 and 308 because clients may treat the first pair
        // differently for a POST. The rows ask just that the chain is followed and counted alike.
        QTest::newRow("one 302") << 1 << 302 << true;
        QTest::newRow("one 308") << 1 << 308 << true;
        QTest::newRow("five 307") << 5 << 307 << true;
        QTest::newRow("five 301") << 5 << 301 << true;
        QTest::newRow("six 307") << 6 << 307 << false;
        QTest::newRow("six 302") << 6 << 302 << false;
    }

    void redirectsFollowedUpToFive()
    {
        QFETCH(int, hops);
        QFETCH(int, code);
        QFETCH(bool, succeeds);

        for (int hop = 1; hop <= hops; ++hop) {
            // /start is answered with a redirect to /hop1, /hop1 with one to /hop2, and so on. The
            // answers are used in the order queued, so the final JSON goes to the last hop.
            m_http->enqueue(ScriptedResponse::redirect("/hop" + QByteArray::number(hop), code));
        }
        m_http->enqueue(ScriptedResponse::json(R"({"arrived":true})"));

        const auto outcome = post(m_http->url("/start"));
        QVERIFY(outcome.done);
        QVERIFY2(bool(outcome.value) == succeeds, describe(outcome));
        const auto requests = m_http->requests();
        // Each hop is asked for once; after a refused chain, nothing beyond it.
        QCOMPARE(requests.size(), hops + (succeeds ? 1 : 0));
        // Request 0 is /start, so the request at index n must be for /hopn. With six redirects the
        // list ends at /hop5, and /hop6 is not asked for.
        for (int hop = 1; hop < requests.size(); ++hop) {
            QCOMPARE(requests.at(hop).target, "/hop" + QByteArray::number(hop));
        }
        if (succeeds) {
            QVERIFY(jsonOf(outcome));
            QCOMPARE(QByteArray::fromStdString(jsonOf(outcome)->dump()), QByteArray(R"({"arrived":true})"));
        }
    }

    void redirectFromTlsToPlainRefused()
    {
        m_https->enqueue(ScriptedResponse::redirect(m_http->url("/plain").toEncoded()));
        // The plain server would answer if it were asked, so a client that followed the redirect
        // would succeed here. The count of 0 below shows that it did not even connect.
        m_http->setFallback(ScriptedResponse::json("{}"));
        const auto outcome = post(m_https->url("/secure"));
        QVERIFY2(outcome.failed(), describe(outcome));
        QCOMPARE(m_http->connectionCount(), 0);
    }

    void mediaType_data()
    {
        // The enum is repeated in mediaType() and passes through the table as an int, so both
        // copies must keep the same order.
        enum Kind
        {
            Parsed,
            Text,
            Fails
        };
        QTest::addColumn<bool>("hasContentType");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind");

        // "b" stands before "a" so that a parser which sorts members would be caught by the
        // comparison of the dumps.
        const QByteArray object = R"({"b":1,"a":[true,null,"x"]})";
        QTest::newRow("application/json") << true << QByteArray("application/json") << object << int(Parsed);
        QTest::newRow("mixed case with parameter")
            << true << QByteArray("Application/JSON; charset=UTF-8") << object << int(Parsed);
        QTest::newRow("parameter without space")
            << true << QByteArray("application/json;charset=utf-8") << object << int(Parsed);
        QTest::newRow("blank before parameter")
            << true << QByteArray("application/json ; charset=utf-8") << object << int(Parsed);
        QTest::newRow("JSON scalar") << true << QByteArray("application/json") << QByteArray("42") << int(Parsed);
        // The declared type decides, not the look of the body: valid JSON under any type other
        // than application/json is handed over as text.
        QTest::newRow("text/plain holding JSON") << true << QByteArray("text/plain") << object << int(Text);
        QTest::newRow("text/json") << true << QByteArray("text/json") << object << int(Text);
        QTest::newRow("structured suffix") << true << QByteArray("application/problem+json") << object << int(Text);
        QTest::newRow("no content type") << false << QByteArray() << object << int(Text);
        // An empty body counts as empty text even when it is declared as JSON. A body of blanks is
        // different: it goes to the parser and fails, see "blank only" in
        // malformedJsonFails_data().
        QTest::newRow("empty JSON body") << true << QByteArray("application/json") << QByteArray() << int(Text);
        QTest::newRow("empty text body") << true << QByteArray("text/plain") << QByteArray() << int(Text);
        // The body is valid JSON each time, so the failure can come from the header alone: no
        // slash, an empty half, a second slash or a blank inside a name.
        for (const char* malformed :
            {"json", "application/", "/json", "application json", "application/json/x", "application/js on"}) {
            QTest::addRow("malformed \"%s\"", malformed) << true << QByteArray(malformed) << object << int(Fails);
        }
    }

    void mediaType()
    {
        enum Kind
        {
            Parsed,
            Text,
            Fails
        };
        QFETCH(bool, hasContentType);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, kind);

        ScriptedResponse answer;
        if (hasContentType) {
            // Only this branch sets a type; the other fills in a bare response so that the answer
            // goes out without the header.
            answer = ScriptedResponse::text(body, contentType);
        } else {
            answer.body = body;
        }
        m_http->enqueue(answer);
        const auto outcome = post(m_http->url("/media"));
        QVERIFY(outcome.done);

        switch (kind) {
        case Parsed:
            QVERIFY2(jsonOf(outcome), describe(outcome));
            // Member order is kept as sent.
            QCOMPARE(QByteArray::fromStdString(jsonOf(outcome)->dump()),
                QByteArray::fromStdString(Json::parse(body.toStdString()).dump()));
            break;
        case Text:
            QVERIFY2(textOf(outcome), describe(outcome));
            QCOMPARE(*textOf(outcome), QString::fromUtf8(body));
            break;
        case Fails:
            QVERIFY2(outcome.failed(), describe(outcome));
            QVERIFY2(outcome.error.contains(QLatin1String("media type")), qPrintable(outcome.error));
            break;
        }
    }

    void malformedJsonFails_data()
    {
        QTest::addColumn<QByteArray>("body");

        // The failure must be an error and not a fall back to text, although the same bytes under
        // text/plain would be accepted.
        QTest::newRow("cut short") << QByteArray(R"({"servers":[{"ip":"203.0.113.1")");
        QTest::newRow("not JSON") << QByteArray("<html>busy</html>");
        // Here and in the next row a complete document comes first. A parser that stopped after
        // the first value would accept both.
        QTest::newRow("trailing garbage") << QByteArray(R"({"a":1} x)");
        QTest::newRow("two documents") << QByteArray(R"({"a":1}{"b":2})");
        QTest::newRow("blank only") << QByteArray("  \r\n");
        QTest::newRow("single quotes") << QByteArray("{'a':1}");
    }

    void malformedJsonFails()
    {
        QFETCH(QByteArray, body);
        m_http->enqueue(ScriptedResponse::json(body));
        const auto outcome = post(m_http->url("/json"));
        QVERIFY2(outcome.failed(), describe(outcome));
        QVERIFY2(outcome.error.contains(QLatin1String("JSON")), qPrintable(outcome.error));
    }

    void jsonDepthLimited_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("succeeds");

        // Depth counts containers: [] is 1, [[1]] is 2.
        QTest::newRow("64 arrays, empty") << nestedArrays(64, "") << true;
        QTest::newRow("64 arrays around a number") << nestedArrays(64, "1") << true;
        QTest::newRow("64 objects") << nestedObjects(64) << true;
        QTest::newRow("65 arrays, empty") << nestedArrays(65, "") << false;
        QTest::newRow("65 arrays around a number") << nestedArrays(65, "1") << false;
        QTest::newRow("65 objects") << nestedObjects(65) << false;
        // Deep enough that code using a stack frame per level could run out of stack, while the
        // body is just 400000 bytes and so far below the size limit. The depth has to be caught
        // while parsing, not by measuring a finished tree.
        QTest::newRow("hostile 200000 arrays") << nestedArrays(200000, "") << false;
        // With no closing brackets the text is malformed as well; the row asks for an orderly
        // failure, whichever reason is found first.
        QTest::newRow("hostile 200000 unclosed") << QByteArray(200000, '[') << false;
    }

    void jsonDepthLimited()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, succeeds);

        m_http->enqueue(ScriptedResponse::json(body));
        const auto outcome = post(m_http->url("/deep"));
        QVERIFY(outcome.done);
        QVERIFY2(bool(outcome.value) == succeeds, describe(outcome));
        if (succeeds) {
            QVERIFY(jsonOf(outcome));
            // The bodies are built without blanks, so a faithful parse dumps back to the very same
            // bytes.
            QCOMPARE(QByteArray::fromStdString(jsonOf(outcome)->dump()), body);
        }
    }

    void invalidUtf8IsReplaced_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");

        // The literal is split because a hex escape takes in as many hex digits as follow: written
        // in one piece, "c" and "d" would become part of the escape.
        QTest::newRow("stray byte") << QByteArray("ab\xff"
                                                  "cd")
                                    << QStringLiteral("ab\uFFFDcd");
        // e2 82 are the first two bytes of a three-byte character whose last byte is missing, so
        // the decoder has to notice the gap at the end of the input.
        QTest::newRow("cut sequence at end") << QByteArray("price 5\xe2\x82") << QStringLiteral("price 5\uFFFD");
        // c0 cannot occur in valid UTF-8. The characters on both sides must survive, which shows
        // that the decoder picks up again right after the bad bytes.
        QTest::newRow("valid around invalid")
            << QByteArray("\xe6\x9d\xb1\xc0\xaf\xe4\xba\xac") << QStringLiteral("東\uFFFD京");
    }

    void invalidUtf8IsReplaced()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);

        m_http->enqueue(ScriptedResponse::text(body, "text/plain; charset=utf-8"));
        const auto outcome = post(m_http->url("/text"));
        QVERIFY2(textOf(outcome), describe(outcome));
        // How many replacement characters one bad sequence becomes is the decoder's choice.
        QString text = *textOf(outcome);
        // A run of replacement characters is reduced to one before comparing, so two for the bytes
        // c0 af pass as well as one.
        text.replace(QRegularExpression(QStringLiteral("\uFFFD+")), QStringLiteral("\uFFFD"));
        QCOMPARE(text, expected);
    }

    // The connect limit covers the connection, the TLS handshake and the wait for the headers.
    void connectTimeOut_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("handshakeDelayMs");
        QTest::addColumn<int>("headerDelayMs");
        QTest::addColumn<bool>("succeeds");

        QTest::newRow("plain, headers in time") << false << 0 << 250 << true;
        QTest::newRow("tls, headers in time") << true << 0 << 250 << true;
        // 200 ms and 200 ms make 400 of the 1000 ms allowed, so the two delays may add up as long
        // as the sum fits.
        QTest::newRow("tls, handshake and headers in time") << true << 200 << 200 << true;
        QTest::newRow("plain, headers late") << false << 0 << 3000 << false;
        QTest::newRow("tls, headers late") << true << 0 << 3000 << false;
        QTest::newRow("tls, handshake late") << true << 3000 << 0 << false;
        // Each part alone is within the limit, together they are not.
        QTest::newRow("tls, handshake and headers late together") << true << 700 << 700 << false;
    }

    void connectTimeOut()
    {
        QFETCH(bool, tls);
        QFETCH(int, handshakeDelayMs);
        QFETCH(int, headerDelayMs);
        QFETCH(bool, succeeds);

        const int connectMs = 1000;
        // The receive limit is set lower on purpose: giving up after 800 ms would fall short of
        // the 900 ms asked for below, so a mix-up of the two limits shows.
        setLimits(connectMs, 800);
        m_https->setTlsHandshakeDelayMs(handshakeDelayMs);
        ScriptedResponse answer = ScriptedResponse::json(R"({"ok":1})");
        answer.headerDelayMs = headerDelayMs;
        server(tls).enqueue(answer);

        QElapsedTimer clock;
        clock.start();
        // The time is taken around the whole call, including the waiting in awaitTask(), so it can
        // be a little longer than the client's own wait but not shorter.
        const auto outcome = post(server(tls).url("/slow"));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(outcome.done);
        QVERIFY2(bool(outcome.value) == succeeds, describe(outcome));
        if (!succeeds) {
            QVERIFY2(outcome.error.contains(QLatin1String("time-out")), qPrintable(outcome.error));
            // Not given up before the limit (coarse timers may fire a little early).
            QVERIFY2(elapsed >= connectMs * 9 / 10, qPrintable(QString::number(elapsed)));
        }
    }

    // A request given up during the TLS handshake must not hold up the next one to the same host.
    void handshakeTimeOutLeavesNoStaleConnection()
    {
        setLimits(1000, 800);
        m_https->setTlsHandshakeDelayMs(3000);
        // A fallback instead of a queued answer: it serves whichever request gets through, so the
        // outcome does not depend on what became of the first one.
        m_https->setFallback(ScriptedResponse::json(R"({"ok":1})"));
        const auto first = post(m_https->url("/first"));
        QVERIFY2(first.failed(), describe(first));
        QVERIFY2(first.error.contains(QLatin1String("time-out")), qPrintable(first.error));

        m_https->setTlsHandshakeDelayMs(0);
        // With the limit at 1000 ms, a request tied to the old connection and its 3000 ms
        // handshake would time out as well. Success means that a new connection was made.
        const auto second = post(m_https->url("/second"));
        QVERIFY2(second.value, describe(second));
        // The first request was given up before its handshake ended, so the server has seen none
        // of it and records just /second.
        QCOMPARE(m_https->requests().size(), 1);
    }

    // A time-out is a lower bound: never given up a moment before the limit, whatever the phase of
    // the clock at which it is due.
    void timeOutsNeverFireEarly_data()
    {
        QTest::addColumn<bool>("body");
        QTest::addColumn<int>("phaseMs");
        // Qt's coarse timers may be off by 5 percent, which is 50 ms for a limit of 1000 ms, and
        // they favour round moments. A due time shortly past a full second is where such a timer
        // would be pulled forward.
        for (const int phase : {20, 40, 90}) {
            QTest::addRow("headers, due %d ms past a second", phase) << false << phase;
            QTest::addRow("body, due %d ms past a second", phase) << true << phase;
        }
    }

    void timeOutsNeverFireEarly()
    {
        QFETCH(bool, body);
        QFETCH(int, phaseMs);
        setLimits(1000, 1000);
        // One of the two delays is far past the limit: a byte every 5 s for the body, or headers
        // after 5 s. The other part comes without delay, so it is clear which limit ends the
        // fetch.
        ScriptedResponse answer = body ? dripping("0123456789", 1, 5000) : ScriptedResponse::json("{}");
        answer.headerDelayMs = body ? 0 : 5000;
        m_http->enqueue(answer);

        qint64 waited = -1;
        QElapsedTimer clock;
        // Done right before the fetch, since any work in between would shift the moment at which
        // the limit falls due.
        alignToPhase(phaseMs);
        // The coroutine uses the lambda's captures while it runs. The lambda is a temporary that
        // lives to the end of this statement, which is long enough because awaitTask() returns
        // after the fetch has ended.
        const auto outcome = awaitTask([&]() -> QCoro::Task<> {
            const QUrl url = m_http->url("/late");
            if (body) {
                // The body's limit starts with the headers, which come at once.
                connect(
                    m_http.get(), &TestHttpServer::requestReceived, this, [&] { clock.start(); },
                    Qt::SingleShotConnection);
            } else {
                // Started before the client can start its own timer, so the measured wait is at
                // least the client's. A value under 1000 then means that it really gave up early.
                clock.start();
            }
            try {
                co_await HttpNetwork::postJson(url.toString(), Json::object());
            } catch (...) {
                // Read as soon as the exception arrives, before awaitTask() adds its own delay,
                // which could hide an early time-out. The exception is passed on so that the
                // outcome counts as failed; without one, waited stays at -1.
                waited = clock.elapsed();
                throw;
            }
        }());
        QVERIFY(outcome.failed());
        QVERIFY2(outcome.error.contains(QLatin1String("time-out")), qPrintable(outcome.error));
        // No 10 percent allowance as in the other time-out cases: here 999 ms is already a
        // failure.
        QVERIFY2(waited >= 1000, qPrintable(QString::number(waited)));
    }

    // A fetch that times out takes only its own connection with it: another one in flight, to
    // another server, still gets its answer.
    void aTimeOutLeavesOtherFetchesAlone()
    {
        setLimits(1000, 1000);
        m_https->setTlsHandshakeDelayMs(5000); // the wrong address: never answers in time
        ScriptedResponse answer = ScriptedResponse::json(R"({"ok":1})");
        // Counted from the start of the first fetch: it is due to time out at 1000 ms. The second
        // starts at 400, gets its answer at about 1300 and has until 1400, so it is in flight when
        // the first is dropped.
        answer.headerDelayMs = 900; // the corrected one: answers after the first has timed out
        m_http->enqueue(answer);

        auto first = std::make_shared<Outcome<Body>>();
        // Outcome and URL come in as parameters, which are kept in the coroutine's frame. Captures
        // would be gone when this statement ends, while the fetch is still running.
        auto firstTask = [](std::shared_ptr<Outcome<Body>> out, QUrl url) -> QCoro::Task<> {
            try {
                out->value = co_await HttpNetwork::postJson(url.toString(), Json::object());
            } catch (const std::exception& e) {
                // Caught here because nobody awaits this task; the error is stored for the checks
                // after the second fetch.
                out->error = QString::fromUtf8(e.what());
            }
            out->done = true;
        }(first, m_https->url("/wrong"));
        QTest::qWait(400);
        const auto second = post(m_http->url("/right"));
        // The first fetch ends about 300 ms before the second gets its answer, so it needs no wait
        // of its own.
        QVERIFY(first->done);
        QVERIFY2(first->error.contains(QLatin1String("time-out")), qPrintable(first->error));
        QVERIFY2(second.value, describe(second));
        QVERIFY(jsonOf(second));
    }

    // The receive limit covers the whole body and starts when the headers arrive.
    void receiveTimeOut_data()
    {
        QTest::addColumn<int>("connectMs");
        QTest::addColumn<int>("receiveMs");
        QTest::addColumn<int>("headerDelayMs");
        QTest::addColumn<int>("chunks");
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<bool>("succeeds");

        // Five pieces 40 ms apart take about 200 ms of the 800 allowed.
        QTest::newRow("drips in time") << 1000 << 800 << 0 << 5 << 40 << true;
        // Steady progress does not extend the limit.
        QTest::newRow("drips past the limit") << 1000 << 800 << 0 << 30 << 100 << false;
        // Late headers do not eat into the body's time, nor the body into the headers'.
        QTest::newRow("late headers, body in time") << 1500 << 1500 << 1000 << 10 << 100 << true;
    }

    void receiveTimeOut()
    {
        QFETCH(int, connectMs);
        QFETCH(int, receiveMs);
        QFETCH(int, headerDelayMs);
        QFETCH(int, chunks);
        QFETCH(int, intervalMs);
        QFETCH(bool, succeeds);

        setLimits(connectMs, receiveMs);
        // Ten bytes for each piece, matching the piece size given to dripping(), so the number of
        // pieces is exactly the row's chunks.
        const QByteArray body = QByteArray("0123456789").repeated(chunks);
        ScriptedResponse answer = dripping(body, 10, intervalMs);
        answer.headerDelayMs = headerDelayMs;
        m_http->enqueue(answer);

        QElapsedTimer clock;
        clock.start();
        const auto outcome = post(m_http->url("/drip"));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(outcome.done);
        QVERIFY2(bool(outcome.value) == succeeds, describe(outcome));
        if (succeeds) {
            QVERIFY(textOf(outcome));
            QCOMPARE(*textOf(outcome), QString::fromLatin1(body));
        } else {
            QVERIFY2(outcome.error.contains(QLatin1String("time-out")), qPrintable(outcome.error));
            // Nine tenths of the limit, 720 ms of 800, allows for coarse timers and still shows
            // that the body was given its time.
            QVERIFY2(elapsed >= receiveMs * 9 / 10, qPrintable(QString::number(elapsed)));
        }
    }

    // The one case at the real defaults: a 4 s handshake leaves 1 s of the 5 s for headers sent
    // 2 s later.
    void defaultBudgetCoversHandshakeAndHeaders()
    {
        // 4000 ms and 2000 ms make 6000, over the 5000 allowed, although each is within it. The
        // limits are deliberately left untouched.
        m_https->setTlsHandshakeDelayMs(4000);
        ScriptedResponse answer = ScriptedResponse::json("{}");
        answer.headerDelayMs = 2000;
        m_https->enqueue(answer);

        QElapsedTimer clock;
        clock.start();
        const auto outcome = post(m_https->url("/slow"));
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(outcome.failed(), describe(outcome));
        QVERIFY2(outcome.error.contains(QLatin1String("time-out")), qPrintable(outcome.error));
        // 4500 is the 5 s limit less a tenth. It also rules out that the 3 s receive limit was
        // applied to this phase.
        QVERIFY2(elapsed >= 4500, qPrintable(QString::number(elapsed)));
    }

    void bodySizeLimited_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("withLength");
        QTest::addColumn<bool>("succeeds");

        QTest::newRow("at the limit, with length") << 4 * kMiB << true << true;
        // One byte past the limit is the smallest body to be refused, so this row and the one
        // before fix the comparison as "more than", not "at least".
        QTest::newRow("one byte over, with length") << 4 * kMiB + 1 << true << false;
        QTest::newRow("at the limit, until close") << 4 * kMiB << false << true;
        // With no length declared, the client can find out that the body is too large just by
        // counting what it receives.
        QTest::newRow("16 MiB, until close") << 16 * kMiB << false << false;
    }

    void bodySizeLimited()
    {
        QFETCH(qint64, size);
        QFETCH(bool, withLength);
        QFETCH(bool, succeeds);

        ScriptedResponse answer = ScriptedResponse::text(QByteArray(size, 'a'), "text/plain");
        answer.addContentLength = withLength;
        if (!withLength) {
            answer.bodyChunkSize = 64 * 1024;
        }
        m_http->enqueue(answer);
        const auto outcome = post(m_http->url("/big"));
        QVERIFY(outcome.done);
        QVERIFY2(bool(outcome.value) == succeeds, describe(outcome));
        if (succeeds) {
            QVERIFY(textOf(outcome));
            // The body is plain ASCII, so the number of characters equals the number of bytes.
            QCOMPARE(textOf(outcome)->size(), size);
        } else {
            QVERIFY2(outcome.error.contains(QLatin1String("large")), qPrintable(outcome.error));
        }
    }

    // The limit is on the decoded body: a small compressed answer may unpack to far more.
    void compressedBodySizeLimited_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("small") << 1000LL << true;
        // A run of one letter packs down to a few KiB, so the bytes on the wire are far below 4
        // MiB and a check on them alone would let this through.
        QTest::newRow("6 MiB once decoded") << 6 * kMiB << false;
    }

    void compressedBodySizeLimited()
    {
        QFETCH(qint64, size);
        QFETCH(bool, succeeds);

        const QByteArray plain(size, 'a');
        // qCompress() puts four bytes with the unpacked length in front of a zlib stream. HTTP's
        // "deflate" is that stream alone, so the four bytes have to go.
        const QByteArray zlib = qCompress(plain, 9).mid(4); // without qCompress's length prefix
        ScriptedResponse answer = ScriptedResponse::text(zlib, "text/plain");
        answer.headers.append({QByteArray("Content-Encoding"), QByteArray("deflate")});
        m_http->enqueue(answer);
        const auto outcome = post(m_http->url("/packed"));
        QVERIFY(outcome.done);
        QVERIFY2(bool(outcome.value) == succeeds, describe(outcome));
        if (succeeds) {
            QVERIFY(textOf(outcome));
            QCOMPARE(*textOf(outcome), QString::fromLatin1(plain));
        } else {
            QVERIFY2(outcome.error.contains(QLatin1String("large")), qPrintable(outcome.error));
        }
    }

    // A declared length over the limit is refused on the headers, not after a slow body.
    void declaredLengthRefusedEarly()
    {
        // The 1000 bytes drip out over about 3 s, about as long as the default receive limit. A
        // client that waited for the body would risk ending with a time-out, not with the "large"
        // asked for below.
        ScriptedResponse answer = dripping(QByteArray(1000, 'a'), 100, 300);
        // The declared 104857600 bytes are far more than the body holds, so the refusal can rest
        // on the header alone.
        answer.headers.append({QByteArray("Content-Length"), QByteArray::number(100 * kMiB)});
        m_http->enqueue(answer);
        const auto outcome = post(m_http->url("/huge"));
        QVERIFY2(outcome.failed(), describe(outcome));
        QVERIFY2(outcome.error.contains(QLatin1String("large")), qPrintable(outcome.error));
    }

    void connectionFailures_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("connection refused") << true;
        QTest::newRow("hang-up without an answer") << false;
    }

    void connectionFailures()
    {
        QFETCH(bool, refused);
        ScriptedResponse hangUp;
        hangUp.closeWithoutAnswer = true;
        // Every request, the client's own retry included.
        m_http->setFallback(hangUp);

        const auto outcome = refused ? post(kNobody) : post(m_http->url("/hangup"));
        QVERIFY2(outcome.failed(), describe(outcome));
        // The wording comes from the network layer and differs between the two failures, so the
        // case asks just that there is a message.
        QVERIFY(!outcome.error.isEmpty());
        if (!refused) {
            QVERIFY(m_http->connectionCount() >= 1);
        }
    }

    void refusedWithoutConnecting_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("mentions");

        QTest::newRow("two ports") << "https://127.0.0.10:8443:443/x"
                                   << "URL";
        QTest::newRow("no host") << "http:///x"
                                 << "URL";
        QTest::newRow("empty") << ""
                               << "URL";
        QTest::newRow("not a URL") << "127.0.0.10 443"
                                   << "";
        // The address and port are those of the plain server, so a client that connected in spite
        // of the scheme would show up in connectionCount().
        QTest::newRow("ftp") << "ftp://127.0.0.10:443/x"
                             << "scheme";
        QTest::newRow("file") << "file:///etc/passwd"
                              << "";
        QTest::newRow("file with host") << "file://127.0.0.10/etc/passwd"
                                        << "scheme";
    }

    void refusedWithoutConnecting()
    {
        QFETCH(QString, url);
        QFETCH(QString, mentions);

        // Any request that did get through would be answered with success, so a missing check in
        // the client cannot pass for a failure.
        m_http->setFallback(ScriptedResponse::json("{}"));
        const auto outcome = post(url);
        QVERIFY2(outcome.failed(), describe(outcome));
        QVERIFY2(outcome.error.contains(mentions), qPrintable(outcome.error));
        QTest::qWait(100); // a connection, had one been started, would be accepted by now
        QCOMPARE(m_http->connectionCount(), 0);
    }

    void untrustedServerFails()
    {
        // The old server has to let go of the address first. In the assignment below,
        // startServer() runs before the old pointer is released, and its listen() would find port
        // 443 taken.
        m_https.reset();
        m_https = startServer(true, &*m_stranger);
        QVERIFY(m_https);
        m_https->setFallback(ScriptedResponse::json("{}"));

        const auto outcome = post(m_https->url("/x"));
        QVERIFY2(outcome.failed(), describe(outcome));
        // The certificate is judged during the handshake, before the POST goes out, so the server
        // must not have seen any request data.
        QVERIFY(m_https->requests().isEmpty());
    }
};

// Sets up a QCoreApplication without a GUI, which gives sockets and timers the event loop they
// need and lets the tests run without a display.
QTEST_GUILESS_MAIN(TestHttpNetwork)
#include "tst_httpnetwork.moc"
