/*
 * Runs ServerListFetch against a scripted HTTP server on a loopback address and checks what a
 * fetch leaves behind: messages, preferences, the stored table, the bloc's state and latest.json.
 * init() fills the table with two known nodes and builds server, overlay, bloc and fetch in the
 * order they depend on one another. A test then queues an answer, calls the fetch() helper, which
 * waits for the task and one turn of the event loop, and compares the results. Failures are
 * expected to end in the stored list, which verifyFellBack() checks in one place.
 */
#include "TestSupport.h"
#include "desktop/MessageOverlay.h"
#include "fixtures/TestHttpServer.h"
#include "net/HttpNetwork.h"
#include "net/NetBackend.h"
#include "net/ServerListFetch.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "storage/DBHelper.h"
#include "storage/ServerFileConfig.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace std::chrono_literals;

// QFETCH and addColumn carry values in a QVariant, so the type has to be known to the meta-type
// system; the macro must stand outside any namespace and before its first use.
Q_DECLARE_METATYPE(ScriptedResponse)

namespace
{
    const QString serverAddress = "http://127.0.0.12";
    const QString fallbackText = "网络获取节点失败，正在为您获取内置节点！";

    // No host or address here occurs in goodAnswer, so one comparison of the table tells whether
    // the stored list was kept or replaced.
    const QList<NodeModel> storedNodes{
        {"198.51.100.1", "stored-1.example", "s1", 443, "美国", "洛杉矶"},
        {"198.51.100.2", "stored-2.example", "s2", 8443, "新加坡", "新加坡"},
    };

    ScriptedResponse answer(const QByteArray& json)
    {
        return ScriptedResponse::json(json);
    }

    // The two servers differ on purpose. The first has a field "extra" that NodeModel has no place
    // for, yet the saved text must keep it; the second has no country, which is expected to become
    // the text "null".
    const QByteArray goodAnswer = R"({"code":200,"msg":"ok","ret":{"server":[
        {"ip":"203.0.113.7","host":"hk.example","passwd":"pw-1","port":443,"country":"中国香港","city":"香港","extra":1},
        {"ip":"203.0.113.8","host":"jp.example","passwd":"pw-2","port":8443,"city":"东京"}]}})";
}

class TestServerListFetch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<NodeBloc> m_bloc;
    std::unique_ptr<ServerListFetch> m_fetch;
    // Not owned here: the overlay is a child of m_window and is deleted with it, so the pointer is
    // valid from init() until cleanup() resets the window.
    MessageOverlay* m_overlay = nullptr;
    QStringList m_messages;

    // A failed fetch still counts as a success of the task, since the fallback is part of the
    // fetch. The check therefore fails only on a timeout or an exception that escapes.
    void fetch(const QString& address, const QString& id)
    {
        const auto outcome = awaitTask(m_fetch->fetch(address, id));
        QVERIFY2(outcome.done && outcome.succeeded, qPrintable(outcome.error));
        QTest::qWait(0); // the store's events take effect on the loop
    }

    // Reads the table anew through DBHelper instead of trusting the bloc, so tests can tell a list
    // that was stored from one that is merely shown. A failed read comes back as an empty list.
    QList<NodeModel> table()
    {
        const auto rows = awaitTask(DBHelper::selectAll());
        return rows.value ? DBHelper::toNodes(*rows.value) : QList<NodeModel>{};
    }

    QString latest() const { return m_home->configDir() + "/latest.json"; }

    // The page is expected to be switched already when fetch() returns, unlike after a success,
    // where the switch comes later. No latest.json may exist, because the fallback shows nodes but
    // writes no configuration.
    void verifyFellBack()
    {
        QVERIFY2(m_messages.endsWith("success:" + fallbackText), qPrintable(m_messages.join(" | ")));
        QCOMPARE(m_overlay->kind(), MessageOverlay::Kind::Success);
        QCOMPARE(table(), storedNodes);
        QCOMPARE(m_bloc->state().nodeModel, storedNodes);
        QCOMPARE(m_bloc->state().menuIndex, 1);
        QVERIFY(!QFileInfo::exists(latest()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Through the network module, whose limits the fetch uses.
        QVERIFY2(NetBackend::get(), qPrintable(NetBackend::loadError()));
        // The limits belong to the loaded module and are set once for the whole run. The slow
        // cases are measured against them: 1500 ms before the headers is three times the 500 ms
        // allowed for receiving.
        NetBackend::get()->limits().connect = 800ms;
        NetBackend::get()->limits().receive = 500ms;
    }

    void init()
    {
        m_home = std::make_unique<TempHome>();
        // Closed once the new home exists and before the rows are written, so that no connection
        // from the previous test is carried over.
        DBHelper::closeAllForTesting();
        Preferences::instance()->setString(PrefKeys::configDir, m_home->configDir());
        QVERIFY(awaitTask(DBHelper::replaceAll({DBHelper::toRow(storedNodes[0]), DBHelper::toRow(storedNodes[1])}))
                    .succeeded);

        m_server = std::make_unique<TestHttpServer>(QHostAddress("127.0.0.12"));
        QVERIFY2(m_server->listen(), qPrintable(m_server->errorString()));

        m_window = std::make_unique<QWidget>();
        m_window->resize(800, 600);
        m_overlay = new MessageOverlay(m_window.get());
        m_window->show();
        m_messages.clear();
        connect(m_overlay, &MessageOverlay::shown, this, [this](MessageOverlay::Kind kind, const QString& text) {
            // The position in this array is the value of Kind, so a new or moved enumerator needs
            // the same change here.
            static const char* names[] = {"toast", "success", "error", "info", "busy"};
            m_messages << QString("%1:%2").arg(names[int(kind)], text);
        });
        connect(m_overlay, &MessageOverlay::dismissed, this, [this] { m_messages << "dismiss"; });

        m_bloc = std::make_unique<NodeBloc>();
        // Built last because it takes the bloc and the overlay by reference; both must exist
        // before it and outlive it.
        m_fetch = std::make_unique<ServerListFetch>(*m_bloc, *m_overlay);
        // Long enough to see page 0 right after a successful fetch, and short enough for the tests
        // to wait past it.
        m_fetch->setPageSwitchDelay(200ms);
    }

    void cleanup()
    {
        // The fetch goes first, as it refers to the bloc and to the overlay inside the window. The
        // database is closed before the temporary home is removed.
        m_fetch.reset();
        m_bloc.reset();
        m_window.reset();
        m_server.reset();
        DBHelper::closeAllForTesting();
        m_home.reset();
    }

    void inputsAreTestedBeforeAnything_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty address") << QString() << QString("42") << QString("toast:不能输入为空！");
        // Emptiness and format are told apart by the message: an empty field gives a toast, a
        // malformed address an error.
        QTest::newRow("empty id") << serverAddress << QString() << QString("toast:不能输入为空！");
        QTest::newRow("one character after the scheme")
            << QString("https://a") << QString("42") << QString("error:服务器地址格式不正确！");
        QTest::newRow("scheme in capitals")
            << QString("HTTPS://127.0.0.12") << QString("42") << QString("error:服务器地址格式不正确！");
        QTest::newRow("no scheme") << QString("127.0.0.12") << QString("42") << QString("error:服务器地址格式不正确！");
        QTest::newRow("ends in a character the pattern refuses")
            << QString("http://a.") << QString("42") << QString("error:服务器地址格式不正确！");
    }

    void inputsAreTestedBeforeAnything()
    {
        QFETCH(QString, address);
        QFETCH(QString, id);
        QFETCH(QString, message);
        fetch(address, id);
        QCOMPARE(m_messages, QStringList{message});
        // Refused input must stop before anything is done: no busy message, no connection, and no
        // preference written. The preferences are compared with nullopt, so even an empty text
        // saved there would fail.
        QCOMPARE(m_server->connectionCount(), 0);
        QCOMPARE(Preferences::instance()->getString(PrefKeys::ip), std::nullopt);
        QCOMPARE(Preferences::instance()->getString(PrefKeys::id), std::nullopt);
        QCOMPARE(m_bloc->state(), NodeState());
    }

    void successReplacesTheListWritesTheConfigurationAndSwitches()
    {
        QDir().mkpath(m_home->configDir());
        // A configuration file left from earlier, which a successful fetch is expected to delete;
        // the check for it comes after latest.json has appeared.
        QFile stale(m_home->configDir() + "/tun_auto.json");
        QVERIFY(writeFile(stale.fileName()));
        m_server->enqueue(answer(goodAnswer));

        // The blanks and the tab around the id are cut off before use: both the request body and
        // the saved preference hold "42".
        fetch(serverAddress, " \t42 ");

        const QList<RecordedRequest> requests = m_server->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].target, QByteArray("/vantrel/api/mobile/servers/list"));
        QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        // The body {"user_id":"42","plateform":1} is 30 bytes long, so the header also proves that
        // the trimmed id was counted.
        QCOMPARE(requests[0].header("Content-Length"), QByteArray("30"));
        QCOMPARE(requests[0].body, QByteArray(R"({"user_id":"42","plateform":1})"));
        QVERIFY(!requests[0].hasHeader("Cookie") && !requests[0].hasHeader("Authorization"));

        QCOMPARE(Preferences::instance()->getString(PrefKeys::ip), std::optional<QString>(serverAddress));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::id), std::optional<QString>("42"));
        QCOMPARE(m_messages, QStringList({"busy:正在获取...", "dismiss", "toast:获取服务器配置成功！"}));

        const QList<NodeModel> fetched{
            {"203.0.113.7", "hk.example", "pw-1", 443, "中国香港", "香港"},
            {"203.0.113.8", "jp.example", "pw-2", 8443, "null", "东京"},
        };
        QCOMPARE(table(), fetched);
        QCOMPARE(m_bloc->state().nodeModel, fetched);

        // The file may appear after the fetch has ended, so it is waited for; its first outbound
        // must describe the first server of the answer, hk.example on port 443.
        QTRY_VERIFY(QFileInfo::exists(latest()));
        QFile written(latest());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const auto parsed = ServerFileConfig::Json::parse(written.readAll().toStdString());
        QVERIFY(parsed["outbounds"][0]["settings"]["address"] == "hk.example");
        QVERIFY(parsed["outbounds"][0]["settings"]["port"] == 443);
        QVERIFY(!stale.exists());
        // The preference keeps the server's own text rather than the parsed nodes, which is why a
        // field unknown to NodeModel is still in it.
        QVERIFY(Preferences::instance()->getString(PrefKeys::serverList)->contains("\"extra\":1"));

        QCOMPARE(m_bloc->state().menuIndex, 0); // the switch follows the file by a moment
        QTRY_COMPARE(m_bloc->state().menuIndex, 1);
    }

    void serverMessageIsShown_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("other code") << QByteArray(R"({"code":500,"msg":"用户不存在"})") << QString("toast:用户不存在");
        // The text "200" is not the number 200, so this counts as another code: its message is
        // shown and its empty list is not applied.
        QTest::newRow("code as a string")
            << QByteArray(R"({"code":"200","msg":"bad","ret":{"server":[]}})") << QString("toast:bad");
        QTest::newRow("no code") << QByteArray(R"({"msg":"who?"})") << QString("toast:who?");
    }

    void serverMessageIsShown()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        m_server->enqueue(answer(body));
        fetch(serverAddress, "42");
        QCOMPARE(m_messages, QStringList({"busy:正在获取...", "dismiss", message}));
        // Longer than the 200 ms switch delay, so a page switch set going by mistake would have
        // happened before the state is compared.
        QTest::qWait(300);
        QCOMPARE(m_bloc->state(), NodeState());
        QCOMPARE(table(), storedNodes);
        // The id is saved whatever the server says about it; a refusal does not take it back.
        QCOMPARE(Preferences::instance()->getString(PrefKeys::id), std::optional<QString>("42"));
    }

    void brokenAnswersFallBackToTheStoredList_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        // True for answers that get as far as code 200 and fail only in the list. The success
        // toast is shown before the list is read, so it precedes the fallback message there.
        QTest::addColumn<bool>("successShownFirst");
        const auto withServers
            = [](const QByteArray& servers) { return answer(R"({"code":200,"ret":{"server":)" + servers + "}}"); };
        const QByteArray good = R"({"ip":"1","host":"h","passwd":"p","port":1,"country":"c","city":"c"})";
        QTest::newRow("text/plain") << ScriptedResponse::text(goodAnswer, "text/plain") << false;
        QTest::newRow("text/json") << ScriptedResponse::text(goodAnswer, "text/json") << false;
        QTest::newRow("no media type") << ScriptedResponse::text(goodAnswer, {}) << false;
        QTest::newRow("malformed media type") << ScriptedResponse::text(goodAnswer, "application") << false;
        QTest::newRow("empty body") << answer("") << false;
        QTest::newRow("malformed JSON") << answer("{\"code\":200,") << false;
        QTest::newRow("not an object") << answer("[1,2]") << false;
        QTest::newRow("invalid UTF-8 text") << ScriptedResponse::text("\xff\xfe{\"code\":200}", "text/plain") << false;
        // Another code without a usable text leaves nothing to show the user, so it is handled as
        // a failed fetch and not as a server message.
        QTest::newRow("message missing") << answer(R"({"code":404})") << false;
        QTest::newRow("message not text") << answer(R"({"code":404,"msg":7})") << false;
        QTest::newRow("no ret") << answer(R"({"code":200})") << true;
        QTest::newRow("server not a list") << withServers(R"({"a":1})") << true;
        QTest::newRow("element not an object") << withServers("[" + good + ",2]") << true;
        // Two good servers come before the bad one. The list is taken whole or not at all:
        // verifyFellBack() finds the stored rows untouched, with neither good server among them.
        QTest::newRow("third port as text") << withServers("[" + good + "," + good + ",{\"port\":\"443\"}]") << true;
        // 443.0 and 4.43e2 equal 443 in value but are not written as integers, and that is enough
        // to refuse them.
        QTest::newRow("port with fraction") << withServers(R"([{"port":443.0}])") << true;
        QTest::newRow("port with exponent") << withServers(R"([{"port":4.43e2}])") << true;
        QTest::newRow("port missing") << withServers(R"([{"ip":"1"}])") << true;
        // 4294967296 is 2 to the power of 32, one more than 32 bits hold; cut to that width it
        // would turn into 0.
        QTest::newRow("port beyond range") << withServers(R"([{"port":4294967296}])") << true;
        ScriptedResponse missing = answer(R"({"code":200})");
        missing.status = 404;
        missing.reason = "Not Found";
        QTest::newRow("404") << missing << false;
        ScriptedResponse huge = answer("{}");
        // The size is claimed in a header, 67108864 bytes or 64 MiB; no body of that size is
        // built.
        huge.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("67108864")));
        QTest::newRow("oversized body") << huge << false;
        ScriptedResponse slowHeaders = answer(goodAnswer);
        slowHeaders.headerDelayMs = 1500;
        QTest::newRow("slow headers") << slowHeaders << false;
        ScriptedResponse drip = answer(goodAnswer);
        // Sixteen bytes every 100 ms keep each gap well under the 500 ms limit, but about 100
        // bytes have come by then and the answer is more than twice as long. The limit therefore
        // has to cover the body as a whole, not the pause between two pieces.
        drip.bodyChunkSize = 16;
        drip.bodyChunkIntervalMs = 100;
        QTest::newRow("body drips past its time") << drip << false;
    }

    void brokenAnswersFallBackToTheStoredList()
    {
        QFETCH(ScriptedResponse, response);
        QFETCH(bool, successShownFirst);
        m_server->setFallback(response);
        fetch(serverAddress, "42");
        QStringList expected{"busy:正在获取...", "dismiss"};
        if (successShownFirst) {
            expected << "toast:获取服务器配置成功！"
                     << "dismiss";
        }
        expected << "success:" + fallbackText;
        QCOMPARE(m_messages, expected);
        verifyFellBack();
    }

    void redirectsAreFollowedFiveTimesAtMost_data()
    {
        QTest::addColumn<int>("redirects");
        QTest::newRow("five") << 5;
        QTest::newRow("six") << 6;
    }

    void redirectsAreFollowedFiveTimesAtMost()
    {
        QFETCH(int, redirects);
        for (int i = 1; i <= redirects; ++i) {
            // Status 307 has the client repeat the same method and body at the new address. With
            // five hops the sixth request gets the good answer; with six, the last hop is one too
            // many and the good answer stays in the queue.
            ScriptedResponse hop = ScriptedResponse::redirect(m_server->url(QString("/hop%1").arg(i)).toEncoded(), 307);
            m_server->enqueue(hop);
        }
        m_server->enqueue(answer(goodAnswer));
        fetch(serverAddress, "42");
        if (redirects <= 5) {
            QCOMPARE(m_bloc->state().nodeModel.size(), 2);
            QCOMPARE(m_bloc->state().nodeModel[0].host, QString("hk.example"));
        } else {
            verifyFellBack();
        }
    }

    void addressesThatPassTheTestButCannotBeAsked_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("ftp") << QString("ftp://127.0.0.12");
        QTest::newRow("file") << QString("file://127.0.0.12");
        // Shows that the format test looks for an address within the text and does not demand that
        // the text be one; asking such an address fails later, in the fetch itself.
        QTest::newRow("between other words") << QString("server: http://127.0.0.12 please");
        QTest::newRow("own port") << QString("http://127.0.0.12:80");
        QTest::newRow("nobody listening") << QString("http://127.0.0.99");
    }

    void addressesThatPassTheTestButCannotBeAsked()
    {
        QFETCH(QString, address);
        fetch(address, "42");
        QCOMPARE(m_messages, QStringList({"busy:正在获取...", "dismiss", "success:" + fallbackText}));
        verifyFellBack();
        QCOMPARE(m_server->requests().size(), 0);
        // Saved as typed and before the outcome is known, so an address that could not be asked is
        // still there afterwards.
        QCOMPARE(Preferences::instance()->getString(PrefKeys::ip), std::optional<QString>(address));
    }

    void anIdOfSpacesIsSentEmpty()
    {
        m_server->enqueue(answer(R"({"code":1,"msg":"m"})"));
        // The test for emptiness comes before the trimming: three blanks pass it, are then cut to
        // nothing, and the empty id is both sent and saved.
        fetch(serverAddress, "   ");
        QCOMPARE(m_server->requests().value(0).body, QByteArray(R"({"user_id":"","plateform":1})"));
        QCOMPARE(Preferences::instance()->getString(PrefKeys::id), std::optional<QString>(""));
    }

    void anEmptyListEmptiesTableAndStateButDoesNotSwitch()
    {
        // An empty list is a valid answer, not a failure: it replaces the stored rows with none
        // and gets the success toast, but there is no node to write a configuration for and no
        // reason to leave the page.
        m_server->enqueue(answer(R"({"code":200,"ret":{"server":[]}})"));
        fetch(serverAddress, "42");
        QCOMPARE(m_messages, QStringList({"busy:正在获取...", "dismiss", "toast:获取服务器配置成功！"}));
        QVERIFY(table().isEmpty());
        QVERIFY(m_bloc->state().nodeModel.isEmpty());
        // Twice the switch delay, so page 0 afterwards means that no switch was set going.
        QTest::qWait(400);
        QCOMPARE(m_bloc->state().menuIndex, 0);
        QVERIFY(!QFileInfo::exists(latest()));
    }

    void anUnreadableStoredListKeepsTheMessageAndThePage()
    {
        // A row whose country is null makes the stored list unreadable as a whole: the two good
        // rows beside it are not shown either, and the state stays as new.
        QVERIFY(
            awaitTask(DBHelper::insert({{"ip", QString("1")}, {"host", QString("h")}, {"passwd", QString("p")},
                          {"port", QVariant::fromValue<qint64>(1)}, {"country", QVariant()}, {"city", QString("c")}}))
                .value);
        m_server->setFallback(ScriptedResponse::text("", "text/plain", 500));
        fetch(serverAddress, "42");
        QCOMPARE(m_messages.last(), "success:" + fallbackText);
        QVERIFY(m_overlay->isShowing());
        QCOMPARE(m_bloc->state(), NodeState());
    }

    void aPageGoneBeforeTheAnswerIsNoCrash()
    {
        ScriptedResponse late = answer(goodAnswer);
        late.headerDelayMs = 200;
        m_server->enqueue(late);
        // Stops waiting after 50 ms while the headers come after 200 ms, so the fetch is destroyed
        // with its request under way. The bloc and the overlay live on, so a late answer that
        // still acted would show in the state or the messages.
        auto pending = awaitTask(m_fetch->fetch(serverAddress, "42"), 50ms);
        QVERIFY(!pending.done);
        m_fetch.reset();
        QTRY_COMPARE(m_server->requests().size(), 1);
        QTest::qWait(400);
        QCOMPARE(m_bloc->state(), NodeState());
        QCOMPARE(m_messages.last(), QString("busy:正在获取..."));
    }

    void theDefaultLimitsAreTheUsualOnes()
    {
        // A fresh object, because the module's own limits were shortened in initTestCase().
        const HttpNetwork::Limits defaults;
        QCOMPARE(defaults.connect, 5000ms);
        QCOMPARE(defaults.receive, 3000ms);
        QCOMPARE(defaults.maxRedirects, 5);
    }
};

QTEST_MAIN(TestServerListFetch)
#include "tst_serverlistfetch.moc"
