/*
 * Tests how ServerFileConfig fills a JSON template with a node and writes the result to
 * latest.json, and how writeFetched does this for a server answer, saves the list and later
 * switches the page. Each test has its own home and its own assets directory, selected through
 * VANTREL_ASSETS, so it can supply a template or leave it out. The template is remembered after
 * the first read, so changing it on disk has an effect only after resetTemplateForTesting.
 */
#include "TestSupport.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "storage/ServerFileConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using Json = ServerFileConfig::Json;

namespace
{
    QByteArray readAll(const QString& path)
    {
        // A file that cannot be opened gives an empty array, the same as an empty file.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
}

class TestServerFileConfig : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<QTemporaryDir> m_assets;
    // The value of VANTREL_ASSETS before the test, which also leads to the shipped template for
    // the tests that want it.
    QByteArray m_oldAssets;

    void useTemplate(const QByteArray& text)
    {
        QDir().mkpath(m_assets->path() + "/data");
        QVERIFY(writeFile(m_assets->path() + "/data/tun_auto.json", text));
        // Forgets the remembered template; without this the next changeConfig could still use the
        // previous text.
        ServerFileConfig::resetTemplateForTesting();
    }

    QString latest() const { return m_home->configDir() + "/latest.json"; }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_assets = std::make_unique<QTemporaryDir>();
        m_oldAssets = qgetenv("VANTREL_ASSETS");
        qputenv("VANTREL_ASSETS", m_assets->path().toLocal8Bit());
        // The output directory comes from this preference, so changeConfig fails when it is not
        // set.
        Preferences::instance()->setString(PrefKeys::configDir, m_home->configDir());
    }
    void cleanup()
    {
        // The variable is restored before the directory it names is deleted.
        qputenv("VANTREL_ASSETS", m_oldAssets);
        // Keeps this test's template from being used by the next one.
        ServerFileConfig::resetTemplateForTesting();
        m_assets.reset();
        m_home.reset();
    }

    void writesTheNodeIntoTheTemplate_data()
    {
        QTest::addColumn<QByteArray>("templateText");
        QTest::addColumn<NodeModel>("node");
        QTest::addColumn<QByteArray>("expected");

        const NodeModel node{"203.0.113.9", "hk.example", "pw", 443, "中国香港", "香港"};
        // Numbers are written in their shortest form without changing their kind: 2.50 becomes
        // 2.5, 1.0 stays 1.0 and 1e21 becomes 1e+21. Members keep the template's order and only
        // the whitespace goes.
        QTest::newRow("indented template, shortest numbers, order kept")
            << QByteArray("{\n  \"log\": {\"level\": \"warning\"},\n  \"outbounds\": [\n    {\"tag\": \"proxy\", "
                          "\"settings\": {\"port\": 1, \"address\": \"\", \"password\": \"\", \"sni\": \"x\"}}\n  ],\n"
                          "  \"dns\": {\"timeout\": 2.50, \"ttl\": 1.0, \"big\": 1e21, \"neg\": -0.125}\n}\n")
            << node
            << QByteArray(
                   "{\"log\":{\"level\":\"warning\"},\"outbounds\":[{\"tag\":\"proxy\",\"settings\":{\"port\":443,"
                   "\"address\":\"hk.example\",\"password\":\"pw\",\"sni\":\"x\"}}],\"dns\":{\"timeout\":2.5,"
                   "\"ttl\":1.0,\"big\":1e+21,\"neg\":-0.125}}");
        // The existing address keeps its place and gets the new value; password and then port are
        // added at the end. The second outbound is not touched.
        QTest::newRow("missing members appended after the existing ones")
            << QByteArray("{\"outbounds\":[{\"settings\":{\"sni\":\"s\",\"address\":\"old\"}},{\"tag\":\"direct\"}]}")
            << node
            << QByteArray("{\"outbounds\":[{\"settings\":{\"sni\":\"s\",\"address\":\"hk.example\",\"password\":\"pw\","
                          "\"port\":443}},{\"tag\":\"direct\"}]}");
        QTest::newRow("every placeholder, every time, host first")
            << QByteArray("{\"outbounds\":[{\"settings\":{}}],\"a\":\"REPLACE_ME_WITH_HOST|REPLACE_ME_WITH_HOST\","
                          "\"b\":\"REPLACE_ME_WITH_IP/32\",\"c\":\"REPLACE_ME_WITH_URL/geo.mmdb\"}")
            << NodeModel{"1.2.3.4", "h-REPLACE_ME_WITH_IP", "pw", 8443, "", ""}
            << QByteArray(
                   "{\"outbounds\":[{\"settings\":{\"address\":\"h-REPLACE_ME_WITH_IP\",\"password\":\"pw\","
                   "\"port\":8443}}],\"a\":\"h-1.2.3.4|h-1.2.3.4\",\"b\":\"1.2.3.4/32\",\"c\":\"@DIR@/geo.mmdb\"}")
                   .replace("\"address\":\"h-REPLACE_ME_WITH_IP\"", "\"address\":\"h-1.2.3.4\"");
        // The quotes in the host must not end the string and add a member "x", whether the host
        // arrives as the address or through a placeholder. Characters that need no escape, such as
        // 日本 and the slash, are written as they are.
        QTest::newRow("minimal escaping, inserted texts escaped")
            << QByteArray("{\"outbounds\":[{\"settings\":{}}],\"sni\":\"REPLACE_ME_WITH_HOST\",\"t\":\"日本\\u0001/\"}")
            << NodeModel{"1.1.1.1", "evil\",\"x\":\"\\", "p\"w\n", 1, "", ""}
            << QByteArray(
                   "{\"outbounds\":[{\"settings\":{\"address\":\"evil\\\",\\\"x\\\":\\\"\\\\\",\"password\":"
                   "\"p\\\"w\\n\",\"port\":1}}],\"sni\":\"evil\\\",\\\"x\\\":\\\"\\\\\",\"t\":\"日本\\u0001/\"}");
    }

    void writesTheNodeIntoTheTemplate()
    {
        QFETCH(QByteArray, templateText);
        QFETCH(NodeModel, node);
        QFETCH(QByteArray, expected);
        useTemplate(templateText);
        const auto outcome = awaitTask(ServerFileConfig().changeConfig(node));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        QCOMPARE(*outcome.value, QString("success"));
        const QByteArray written = readAll(latest());
        // Fills in the directory of this run; rows without @DIR@ are compared unchanged.
        QCOMPARE(written, expected.replace("@DIR@", m_home->configDir().toUtf8()));
        QVERIFY(Json::accept(written.toStdString())); // still JSON for the core
        // The file contains the node's password, so neither the group nor others may have read
        // permission.
        QCOMPARE(QFileInfo(latest()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    }

    void aLinkInPlaceOfTheFileIsReplaced()
    {
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.path() + "/victim", "not yours"));
        QVERIFY(QDir().mkpath(m_home->configDir()));
        QVERIFY(QFile::link(outside.path() + "/victim", latest()));
        // Switches back to the shipped template; this has to come before changeConfig, which reads
        // the template.
        qputenv("VANTREL_ASSETS", m_oldAssets);
        const auto outcome = awaitTask(ServerFileConfig().changeConfig(NodeModel{"1.2.3.4", "h", "pw", 1, "", ""}));
        QVERIFY2(outcome.value, qPrintable(outcome.error));
        // The link itself is replaced by a regular file. Writing through it would have changed the
        // victim instead.
        QCOMPARE(readAll(outside.path() + "/victim"), QByteArray("not yours"));
        QVERIFY(!QFileInfo(latest()).isSymLink());
        QVERIFY(readAll(latest()).contains("\"password\":\"pw\""));
    }

    void theShippedTemplateWorks()
    {
        qputenv("VANTREL_ASSETS", m_oldAssets);
        const NodeModel node{"203.0.113.9", "hk.example", "pw", 443, "x", "y"};
        QVERIFY(awaitTask(ServerFileConfig().changeConfig(node)).value);
        const Json config = Json::parse(readAll(latest()).toStdString());
        QVERIFY(config["outbounds"][0]["settings"]["port"] == Json(443));
        QVERIFY(config["outbounds"][0]["settings"]["address"] == Json("hk.example"));
        // The common prefix covers the host, IP and URL placeholders in a single check.
        QVERIFY(!readAll(latest()).contains("REPLACE_ME_WITH"));
        QVERIFY(!readAll(latest()).contains('\n'));
    }

    void templateIsReadOncePerRun()
    {
        useTemplate("{\"outbounds\":[{\"settings\":{}}]}");
        QVERIFY(awaitTask(ServerFileConfig().changeConfig({})).value);
        // With the file gone, the second call can succeed only with the template remembered from
        // the first.
        QFile::remove(m_assets->path() + "/data/tun_auto.json");
        QVERIFY(awaitTask(ServerFileConfig().changeConfig({})).value);
    }

    void failingStepsEndTheWriting_data()
    {
        QTest::addColumn<QByteArray>("templateText");
        QTest::addColumn<bool>("withConfigDir");
        // A valid template, so that in the row using it the missing directory is the only possible
        // cause of failure.
        const QByteArray good = "{\"outbounds\":[{\"settings\":{}}]}";
        QTest::newRow("not an object") << QByteArray("[1]") << true;
        QTest::newRow("not JSON") << QByteArray("{\"outbounds\":") << true;
        QTest::newRow("no outbounds") << QByteArray("{}") << true;
        QTest::newRow("empty outbounds") << QByteArray("{\"outbounds\":[]}") << true;
        QTest::newRow("settings not an object") << QByteArray("{\"outbounds\":[{\"settings\":[]}]}") << true;
        QTest::newRow("no configDir") << good << false;
        // A default QByteArray is null, not just empty, and the test uses this to tell "no
        // template file" from a template text.
        QTest::newRow("no template") << QByteArray() << true;
    }

    void failingStepsEndTheWriting()
    {
        QFETCH(QByteArray, templateText);
        QFETCH(bool, withConfigDir);
        if (templateText.isNull()) {
            // Writes no template, so the new assets directory stays empty and reading has to fail.
            ServerFileConfig::resetTemplateForTesting();
        } else {
            useTemplate(templateText);
        }
        QDir().mkpath(m_home->configDir());
        QFile previous(latest());
        QVERIFY(writeFile(previous.fileName(), "{\"previous\":true}"));
        if (!withConfigDir) {
            // init() has already set configDir, so it must disappear both from memory and from the
            // stored file.
            Preferences::resetForTesting();
            QFile::remove(m_home->preferencesFile());
        }
        const auto outcome = awaitTask(ServerFileConfig().changeConfig({}));
        QVERIFY(outcome.failed());
        QCOMPARE(readAll(latest()), QByteArray("{\"previous\":true}")); // the last good file stays
    }

    void createsTheDirectoryWhenMissing()
    {
        useTemplate("{\"outbounds\":[{\"settings\":{}}]}");
        // Two levels are missing here, so the whole path has to be created and not only the last
        // directory.
        const QString nested = m_home->path() + "/moved/.vantrelConfig";
        Preferences::instance()->setString(PrefKeys::configDir, nested);
        QVERIFY(awaitTask(ServerFileConfig().changeConfig({})).value);
        QVERIFY(QFileInfo::exists(nested + "/latest.json"));
    }

    void fetchedAnswerWritesListFileAndSwitchesLater()
    {
        useTemplate("{\"outbounds\":[{\"settings\":{\"address\":\"\"}}],\"r\":[\"REPLACE_ME_WITH_IP\",\"REPLACE_ME_"
                    "WITH_HOST\"]}");
        QDir().mkpath(m_home->configDir());
        // An old tun_auto.json in the config directory, not in the assets; writeFetched has to
        // remove it.
        QFile stale(m_home->configDir() + "/tun_auto.json");
        QVERIFY(writeFile(stale.fileName()));

        // The first server has a number as its ip and null as its host. As a member the address
        // stays a bare null, but placeholders stand inside strings, so there the values become the
        // texts "7" and "null".
        const Json answer = Json::parse(R"({"code":200,"ret":{"server":[
            {"ip":7,"host":null,"passwd":"p","port":443,"extra":{"k":[1,2.50]},"country":"日本"},
            {"ip":"2.2.2.2","host":"b","passwd":"q","port":8443,"country":"x","city":"y"}]}})");
        NodeBloc bloc;
        QSignalSpy emitted(&bloc, &NodeBloc::stateEmitted);
        // The wait of 0 ms returns while the task is still running, so the files can be checked
        // before the 300 ms delay has passed.
        auto running = awaitTask(ServerFileConfig().writeFetched(answer, &bloc, 300ms), 0ms);
        QTRY_VERIFY(QFileInfo::exists(latest()));
        QCOMPARE(readAll(latest()),
            QByteArray("{\"outbounds\":[{\"settings\":{\"address\":null,\"password\":\"p\",\"port\":443}}],"
                       "\"r\":[\"7\",\"null\"]}"));
        QVERIFY(!stale.exists());
        // The whole server array is saved, with both servers and members such as "extra" that the
        // config does not use.
        QCOMPARE(Preferences::instance()->getString(PrefKeys::serverList),
            std::optional<QString>(QString::fromStdString(answer["ret"]["server"].dump())));
        QVERIFY(Preferences::instance()->getString(PrefKeys::serverList)->contains("\"k\":[1,2.5]"));

        // 100 ms is well inside the 300 ms delay, so an emission by now would mean that the page
        // switched early.
        QTest::qWait(100);
        QCOMPARE(emitted.size(), 0); // the page switches only after the delay
        QTRY_COMPARE(bloc.state().menuIndex, 1);
    }

    void pageSwitchWaitsItsWholeDelay_data()
    {
        // The phase is the position within a second. With a delay of exactly 1000 ms, a start 20
        // ms past a second is also due 20 ms past one.
        QTest::addColumn<int>("phaseMs");
        QTest::newRow("due 20 ms past a second") << 20;
        QTest::newRow("due 40 ms past a second") << 40;
        QTest::newRow("due 90 ms past a second") << 90;
    }

    void pageSwitchWaitsItsWholeDelay()
    {
        QFETCH(int, phaseMs);
        qputenv("VANTREL_ASSETS", m_oldAssets);
        const Json answer = Json::parse(R"({"ret":{"server":[{"ip":"1.1.1.1","host":"h","passwd":"p","port":1}]}})");
        NodeBloc bloc;
        QElapsedTimer clock;
        // -1 means that no switch has happened yet, since a measured time cannot be negative.
        qint64 switchedAfter = -1;
        connect(&bloc, &NodeBloc::stateEmitted, this, [&] { switchedAfter = clock.elapsed(); });
        alignToPhase(phaseMs);
        // Started after the alignment, so that waiting for the phase is not counted, and before
        // the call, so that the whole delay is.
        clock.start();
        const auto outcome = awaitTask(ServerFileConfig().writeFetched(answer, &bloc, 1000ms));
        QVERIFY2(outcome.succeeded, qPrintable(outcome.error));
        QTRY_VERIFY(switchedAfter >= 0);
        // Qt's coarse timers may fire up to 5 percent early, which is 50 ms for this delay; such a
        // switch at 950 ms would fail here.
        QVERIFY2(switchedAfter >= 1000, qPrintable(QString::number(switchedAfter)));
    }

    void fetchedEmptyListWritesNothing()
    {
        useTemplate("{\"outbounds\":[{\"settings\":{}}]}");
        NodeBloc bloc;
        QSignalSpy emitted(&bloc, &NodeBloc::stateEmitted);
        const auto outcome = awaitTask(
            ServerFileConfig().writeFetched(Json::parse(R"({"code":200,"ret":{"server":[]}})"), &bloc, 10ms));
        QVERIFY(outcome.failed());
        QVERIFY(!QFileInfo::exists(latest()));
        // Not even an empty list is saved: the preference stays unset.
        QCOMPARE(Preferences::instance()->getString(PrefKeys::serverList), std::nullopt);
        // Waits longer than the 10 ms delay, so a page switch scheduled in spite of the failure
        // would show up.
        QTest::qWait(50);
        QCOMPARE(emitted.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServerFileConfig)
#include "tst_serverfileconfig.moc"
