/*
 * Drives CoreController through starting, switching, crashing and stopping a core, with shims in
 * place of sudo, ps, ip and the core itself. init() sets up a temporary home, the shims and an
 * in-memory password store; makeController() then builds a bloc with two nodes and the controller
 * on top of them. What the controller does is read from the shims' command log, and what it tells
 * the user from recorded messages, notifications, tray changes and signals. startCore() keeps a
 * start pending beside the test, since a start ends only when its core does. cleanup() waits for
 * running monitors before it takes the controller apart.
 */
#include "TestSupport.h"
#include "base/Tasks.h"
#include "desktop/Login1WakeNotifier.h"
#include "desktop/Notifications.h"
#include "fixtures/RecordingMessenger.h"
#include "fixtures/Shims.h"
#include "proxy/CoreController.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace
{
    const QString starting = QStringLiteral("success:正在启动新的代理,请稍后！:20000");
    // These lines must equal the logged commands word for word, as they are counted and searched
    // as whole entries. With --stdin sudo reads the password from its standard input, so it does
    // not appear in them.
    const QString stopLine = QStringLiteral("sudo --stdin killall vantrel");
    const QString startLine = QStringLiteral("sudo --stdin ./vantrel -c latest.json");
    const QString testLine = QStringLiteral("sudo --stdin ls");
    const QString routeLine = QStringLiteral("ip route get 1");
    const QString cleanupLine = QStringLiteral("sudo --stdin ./vantrel --cleanup");
    // What "ip rule show" lists while the core's block is in place.
    const QByteArray blockRules = "0:\tfrom all lookup local\n5237:\tfrom all unreachable proto 247\n32766:\tfrom all lookup main\n";
    // Two answers to the same route query. With the tunnel down the address is reached through a
    // gateway on eth0; with it up, through the device utun0. The tests change the connection state
    // by choosing between them.
    const QString downRoute = QStringLiteral("1.0.0.0 via 192.0.2.1 dev eth0 src 192.0.2.10 uid 0");
    const QString upRoute = QStringLiteral("1.0.0.0 dev utun0 src 198.18.0.1 uid 0");
    const QString password = QStringLiteral("correct horse");

    // The hosts differ so that the written configuration and connectedNode tell which node a start
    // has used.
    const QList<NodeModel> nodes{
        {"203.0.113.1", "a.example", "pa", 443, "日本", "东京"},
        {"203.0.113.2", "b.example", "pb", 8443, "新加坡", "新加坡"},
    };
}

class TestCoreController : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<ShimEnvironment> m_shims;
    std::unique_ptr<NodeBloc> m_bloc;
    std::unique_ptr<RecordingMessenger> m_messenger;
    std::unique_ptr<MemoryCredentialStore> m_store;
    std::unique_ptr<CoreController> m_controller;
    // Tests compare the whole list, so a tray change too many fails as surely as a missing one.
    // The same holds for the notifications below.
    QList<bool> m_trays;
    QList<Notification> m_notifications;
    int m_prompts = 0;
    // The callbacks of the last prompt are kept, so a test can play the user by calling m_confirm
    // with a password, more than once if need be, or m_cancel.
    std::function<void(QString)> m_confirm;
    std::function<void()> m_cancel;

    void makeController(int nodeIndex = 0, std::chrono::milliseconds reconnectingDelay = 5s)
    {
        m_bloc = std::make_unique<NodeBloc>();
        m_bloc->add(AddNodeEvent{nodes});
        m_bloc->add(UpdateNodeIndexEvent{nodeIndex});
        // Events take effect on the event loop, so both are waited for before the controller is
        // made; a start set going at once would otherwise find no nodes. The index is not held to
        // the list: one test passes 5 with two nodes.
        QTRY_COMPARE(m_bloc->state().nodeIndex, nodeIndex);
        QTRY_COMPARE(m_bloc->state().nodeModel.size(), nodes.size());
        m_controller = std::make_unique<CoreController>(
            *m_bloc, *m_messenger, *m_store,
            [this](std::function<void(QString)> confirm, std::function<void()> cancel) {
                ++m_prompts;
                m_confirm = std::move(confirm);
                m_cancel = std::move(cancel);
            },
            linuxCommands, 40ms, reconnectingDelay);
        connect(m_controller.get(), &CoreController::trayStateChanged, this,
            [this](bool connected) { m_trays << connected; });
    }

    void setRules(const QByteArray& v4, const QByteArray& v6 = {})
    {
        // Both files are written on every call, so leaving out v6 clears the IPv6 rules instead of
        // keeping older ones. The content "!" stands for a listing that fails.
        QVERIFY(writeFile(m_shims->dir() + "/rules", v4));
        QVERIFY(writeFile(m_shims->dir() + "/rules6", v6));
    }

    // Ends the running fake core as a crash would: no stop, no cleanup of its own.
    void killCore()
    {
        const QStringList pids = QDir(m_shims->dir() + "/cores").entryList(QDir::Files);
        // Each running fake core has a file named after its process id. Exactly one is required,
        // so that the kill cannot hit the wrong core or quietly hit none.
        QCOMPARE(pids.size(), 1);
        QVERIFY(::kill(pid_t(pids.first().toLongLong()), SIGKILL) == 0);
        // SIGKILL leaves a process no chance to tidy up, so its file is removed here. Left behind,
        // it would make the next killCore() find two.
        QVERIFY(QFile::remove(m_shims->dir() + "/cores/" + pids.first()));
    }

    // Has the running fake core print these lines on its standard output.
    void coreSays(const QString& lines)
    {
        // Written under another name and then renamed, so the core cannot read a half-written
        // line. Waiting until the file is gone shows that the lines were taken; it also clears the
        // way for the next call, as QFile::rename() does not replace an existing file.
        QVERIFY(writeFile(m_shims->dir() + "/say.part", (lines + '\n').toUtf8()));
        QVERIFY(QFile::rename(m_shims->dir() + "/say.part", m_shims->dir() + "/say"));
        QTRY_VERIFY(!QFile::exists(m_shims->dir() + "/say"));
    }

    QByteArray logBytes() const
    {
        QFile file(m_shims->dir() + "/log");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::optional<QString> stored()
    {
        // Two levels of optional: the outer one is empty when the read failed, the inner one when
        // no password is stored. The marker text keeps a failed read from passing as "nothing
        // stored".
        auto out = awaitTask(m_store->read(PrefKeys::passwd));
        return out.value.value_or(std::optional<QString>(QStringLiteral("<read failed>")));
    }

    void storePassword(const QString& value) { QVERIFY(awaitTask(m_store->write(PrefKeys::passwd, value)).succeeded); }

    QStringList bodies() const
    {
        QStringList out;
        for (const Notification& n : m_notifications) {
            out << n.body;
        }
        return out;
    }

    // Starts the fake core as a start would and waits until it runs.
    // `meanwhile` runs right after the start is set going, before anything of it has been awaited.
    void startCore(std::unique_ptr<CoreController>& controller, std::shared_ptr<Outcome<void>>& out,
        const std::function<void()>& meanwhile = {})
    {
        // Shared between the test and the coroutine, because the start goes on after this helper
        // has returned; a plain reference could dangle while the core still runs.
        out = std::make_shared<Outcome<void>>();
        // The lambda captures nothing and takes its arguments by value. Parameters are kept in the
        // coroutine's frame, while captures would live in the lambda object, which is gone when
        // startCore() returns.
        auto runner = [](QCoro::Task<> task, std::shared_ptr<Outcome<void>> o) -> QCoro::Task<> {
            try {
                co_await std::move(task);
                o->succeeded = true;
            } catch (const std::exception& e) {
                o->error = e.what();
            }
            o->done = true;
        };
        // The task runs at once up to its first suspension and then returns here, which is the
        // moment `meanwhile` needs: the start is under way but has not finished any awaited step.
        runner(controller->_start(password), out);
        if (meanwhile) {
            meanwhile();
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_shims->coreRunning(), 5000);
    }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_shims = std::make_unique<ShimEnvironment>();
        m_shims->acceptPassword(password);
        m_messenger = std::make_unique<RecordingMessenger>();
        m_store = std::make_unique<MemoryCredentialStore>();
        m_trays.clear();
        m_notifications.clear();
        m_prompts = 0;
        // The poster captures this object and is global, so cleanup() has to take it out again.
        Notifications::setPosterForTesting([this](const Notification& n) { m_notifications << n; });
        Preferences::instance()->setString(PrefKeys::configDir, m_home->configDir());
        // The core is started as ./vantrel, a relative path, so the fake has to lie in the
        // configuration directory.
        QVERIFY(ShimEnvironment::installFakeCore(m_home->configDir()));
    }
    void cleanup()
    {
        // Polls still under way would be cut off mid-run with their processes.
        if (m_controller) {
            QTRY_VERIFY_WITH_TIMEOUT(m_controller->findChildren<TunnelMonitor*>().isEmpty(), 10000);
        }
        // The controller refers to the bloc, the messenger and the store, so it goes first. The
        // latter two stay until the next init() replaces them.
        m_controller.reset();
        m_bloc.reset();
        Notifications::setPosterForTesting(nullptr);
        m_shims.reset();
        m_home.reset();
    }

    void existVantrelReadsTheListing_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QByteArray>("stderrText");
        QTest::addColumn<bool>("running");
        QTest::newRow("nothing listed") << QByteArray() << QByteArray() << false;
        QTest::newRow("the core's line") << QByteArray("./vantrel -c latest.json") << QByteArray() << true;
        QTest::newRow("inside a longer line")
            << QByteArray("sudo --stdin ./vantrel -c latest.json --verbose") << QByteArray() << true;
        QTest::newRow("another config") << QByteArray("./vantrel -c other.json") << QByteArray() << false;
        // The core's line is listed here as well, yet text on the error output outweighs it and
        // the answer is false.
        QTest::newRow("stderr means not running")
            << QByteArray("./vantrel -c latest.json") << QByteArray("ps: warning") << false;
    }
    void existVantrelReadsTheListing()
    {
        QFETCH(QByteArray, extra);
        QFETCH(QByteArray, stderrText);
        QFETCH(bool, running);
        ScopedEnv e("SHIM_PS_EXTRA", extra.isEmpty() ? std::nullopt : std::optional(extra));
        ScopedEnv s("SHIM_PS_STDERR", stderrText.isEmpty() ? std::nullopt : std::optional(stderrText));
        makeController();
        const auto out = awaitTask(m_controller->_existVantrel());
        QVERIFY2(out.value.has_value(), qPrintable(out.error));
        QCOMPARE(*out.value, running);
        // The question is settled by one process listing, without root rights.
        QCOMPARE(m_shims->log(), QStringList{"ps -A -o args"});
    }

    void switchWithoutARunningCoreStartsWithoutStopping()
    {
        storePassword(password);
        m_shims->setRoutes({upRoute});
        makeController(1);
        const auto out = awaitTask(m_controller->_switchNode());
        QVERIFY(out.succeeded);
        QTRY_VERIFY(m_shims->coreRunning());
        // The listing came back without a core, so no stop is tried; a stop with nothing to end
        // would have reported a failure to the user.
        QCOMPARE(m_shims->count(stopLine), 0);
        // The only starting message is the start's own, after the listing.
        QCOMPARE(m_messenger->calls().value(0), starting);
        QCOMPARE(m_messenger->calls().count(starting), 1);
        QTRY_VERIFY(m_bloc->state().connectStatus);
        QCOMPARE(m_bloc->state().connectedNode, nodes[1]);
        QCOMPARE(m_prompts, 0);
    }

    void switchWithARunningCoreStopsItFirst()
    {
        storePassword(password);
        m_shims->setRoutes({upRoute});
        makeController();
        // Holds the outcome of the first start, which stays open until the switch has stopped its
        // core.
        std::shared_ptr<Outcome<void>> first;
        startCore(m_controller, first);
        QTRY_VERIFY(m_bloc->state().connectStatus); // the first start's monitor has spoken
        m_messenger->clear();

        const auto out = awaitTask(m_controller->_switchNode());
        QVERIFY(out.succeeded);
        // The earlier start ends with its core; the client stopped it, so that is no failure.
        QTRY_VERIFY(first->done);
        QTRY_VERIFY(m_shims->coreRunning());
        const QStringList log = m_shims->log();
        // The last start is compared, because the log also holds the one made by startCore():
        // start, stop, start is the order expected.
        QVERIFY(log.indexOf(stopLine) < log.lastIndexOf(startLine));
        QCOMPARE(log.count(startLine), 2);
        QCOMPARE(m_messenger->calls().value(0), starting);
        // Gives a late failure message of the first start time to arrive; without the wait the
        // check could pass too early.
        QTest::qWait(100);
        QCOMPARE(m_messenger->calls().filter("开启失败+"), QStringList());
        QVERIFY(!bodies().contains("代理已关闭"));
    }

    // A crash (an outside kill -9) leaves the core's block, so the client starts the core again at
    // once, once, without a word; a second crash is reported, and the block offered a way out.
    void aCoreThatDiesWhileConnectedIsStartedAgainOnce()
    {
        storePassword(password);
        m_shims->setRoutes({upRoute});
        setRules(blockRules);
        makeController();
        // The spies are set before the start, so their counts cover the whole test: coreEnded
        // reaches 1 at the second crash and 2 after the final stop.
        QSignalSpy ended(m_controller.get(), &CoreController::coreEnded);
        QSignalSpy blocked(m_controller.get(), &CoreController::blockedChanged);
        QSignalSpy monitors(m_controller.get(), &CoreController::monitorStarted);
        std::shared_ptr<Outcome<void>> first;
        startCore(m_controller, first);
        QTRY_VERIFY(m_bloc->state().connectStatus);
        QTRY_COMPARE(bodies().count("代理已启动"), 1);
        // State, notification and monitor are waited for in turn, so that nothing of the first
        // start is still to come when the records are cleared. What they hold later stems from the
        // crash.
        QTRY_VERIFY(m_controller->findChildren<TunnelMonitor*>().isEmpty());
        // The start's monitor may overlap its polls on a slow machine: what it made is the baseline.
        const int polls = m_shims->count(routeLine);
        m_trays.clear();
        m_messenger->clear();
        m_notifications.clear();

        killCore();
        QTRY_VERIFY_WITH_TIMEOUT(m_shims->coreRunning(), 5000);
        QCOMPARE(m_shims->count(startLine), 2);
        // A monitor of the restart would have been set going before its core ran.
        QCOMPARE(monitors.size(), 1);
        QTest::qWait(300);
        // The same start spans both cores: its task stays open through the restart, and coreEnded
        // is not emitted for the first crash.
        QVERIFY(!first->done);
        QCOMPARE(ended.size(), 0);
        QVERIFY(m_bloc->state().connectStatus);
        QCOMPARE(m_trays, QList<bool>());
        QCOMPARE(m_messenger->calls(), QStringList());
        QCOMPARE(bodies(), QStringList());
        QCOMPARE(blocked.size(), 0);
        // The password went to sudo on its standard input, where the shim checked it; never in argv.
        QVERIFY(!logBytes().contains(password.toUtf8()));
        QCOMPARE(m_shims->count(routeLine), polls); // no second monitor

        // The one restart is used up, so this crash ends the start: the count of start lines stays
        // at 2, the state goes to disconnected, and the user gets one message and one
        // notification.
        killCore();
        QTRY_VERIFY(first->done);
        QCOMPARE(ended.size(), 1);
        QCOMPARE(m_shims->count(startLine), 2);
        QVERIFY(!m_bloc->state().connectStatus);
        QCOMPARE(m_trays, QList<bool>{false});
        QCOMPARE(bodies(), QStringList{"代理已关闭"});
        QCOMPARE(m_messenger->calls().size(), 1);
        QVERIFY2(m_messenger->calls().first().startsWith("toast:开启失败+ended by a signal"),
            qPrintable(m_messenger->calls().first()));
        QCOMPARE(blocked, QList<QVariantList>{{true}});

        // The switch no longer says "already connected": it starts a core again, which takes the
        // block over.
        QVERIFY(awaitTask(m_controller->_switchNode()).succeeded);
        QTRY_VERIFY(m_shims->coreRunning());
        QCOMPARE(m_shims->count(startLine), 3);
        QTRY_VERIFY(m_bloc->state().connectStatus);
        // The signal reports changes: true when the second crash left the block, false once the
        // new core had taken it over.
        QCOMPARE(blocked, QList<QVariantList>({{true}, {false}}));
        // Ends the third core, which would otherwise still be running at cleanup, and shows that
        // an ordinary stop emits coreEnded too.
        QCOMPARE(awaitTask(m_controller->_killPid()).value, std::optional<QString>("success"));
        QTRY_COMPARE(ended.size(), 2);
    }

    // The restart fails: the user is told, the tray shows the block when one is left (or when the
    // rules cannot be read), and close opens the machine.
    void aRestartThatFailsLeavesTheWayOut_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QByteArray>("rules");
        QTest::addColumn<bool>("expectBlocked");
        QTest::addColumn<QString>("toastHas");
        QTest::newRow("password refused, IPv4 block")
            << "password" << blockRules << true << "sudo: 1 incorrect password attempt";
        QTest::newRow("no password stored") << "none" << blockRules << true << "no administrator password";
        QTest::newRow("core fails at once, IPv4 block")
            << "core" << blockRules << true << "vantrel: cannot read the configuration";
        // The IPv4 rules are empty here, so blocked can only come from the IPv6 listing: either
        // family alone is enough.
        QTest::newRow("IPv6 block alone") << "core" << QByteArray("ipv6") << true << "exit status 1";
        QTest::newRow("rules unreadable") << "core" << QByteArray("!") << true << "exit status 1";
        QTest::newRow("no block left") << "core" << QByteArray() << false << "exit status 1";
    }
    void aRestartThatFailsLeavesTheWayOut()
    {
        QFETCH(QString, cause);
        QFETCH(QByteArray, rules);
        QFETCH(bool, expectBlocked);
        QFETCH(QString, toastHas);
        storePassword(password);
        m_shims->setRoutes({upRoute});
        // "ipv6" and "!" are marks used by the data table, not rules; they are turned here into
        // what the two listings give. Other values go to the IPv4 listing as they are.
        if (rules == "ipv6") {
            setRules({}, "1000:\tfrom all unreachable proto 247\n");
        } else if (rules == "!") {
            setRules("!", "!");
        } else {
            setRules(rules);
        }
        makeController();
        QSignalSpy ended(m_controller.get(), &CoreController::coreEnded);
        std::shared_ptr<Outcome<void>> first;
        startCore(m_controller, first);
        QTRY_VERIFY(m_bloc->state().connectStatus);
        QTRY_VERIFY(m_controller->findChildren<TunnelMonitor*>().isEmpty());
        m_trays.clear();
        m_messenger->clear();
        m_notifications.clear();

        // Kept in an optional so that the failure can begin after the first core has started and
        // be lifted again in mid-test, before the stop.
        std::optional<ScopedEnv> coreFails;
        if (cause == "password") {
            // The restart reads the store again and does not reuse the password the start was
            // given. A password changed in between is therefore refused by sudo, and an emptied
            // one means that no restart is tried.
            storePassword(QStringLiteral("changed since"));
        } else if (cause == "none") {
            storePassword(QString());
        } else {
            coreFails.emplace("SHIM_CORE_FAIL", QByteArray("1"));
        }
        killCore();
        QTRY_VERIFY(first->done);
        QCOMPARE(ended.size(), 1);
        // Without a stored password the restart is not tried: nobody would answer a prompt.
        QCOMPARE(m_shims->count(startLine), cause == "none" ? 1 : 2);
        QCOMPARE(m_prompts, 0);
        QVERIFY(!m_bloc->state().connectStatus);
        QCOMPARE(m_trays, QList<bool>{false});
        QCOMPARE(bodies(), QStringList{"代理已关闭"});
        QCOMPARE(m_messenger->calls().size(), 1);
        QVERIFY2(m_messenger->calls().first().startsWith("toast:开启失败+"), qPrintable(m_messenger->calls().first()));
        QVERIFY2(m_messenger->calls().first().contains(toastHas), qPrintable(m_messenger->calls().first()));
        // Unreadable rules count as a block here: after a crash one may well be there, and the
        // user must not be left without the way out.
        QCOMPARE(m_controller->isBlocked(), expectBlocked);

        // Close (and exit) stop first, then, while blocked, run the cleanup; a stop that finds no
        // core is not reported then.
        coreFails.reset();
        // Puts the accepted password back whatever the cause was, so that sudo lets the stop and
        // the cleanup through and the result depends on the block alone.
        storePassword(password);
        const int before = m_shims->log().size();
        m_messenger->clear();
        // The same stop finds no core in either case. While blocked, the result is that of the
        // cleanup and so "success"; without a block, the failed stop is the result and is
        // reported.
        QCOMPARE(awaitTask(m_controller->stopAndOpen()).value, std::optional<QString>(expectBlocked ? "success" : "fail"));
        QStringList ran = m_shims->log().mid(before);
        // The shims log the command sudo runs as well as sudo's own line. This one is taken out so
        // that the comparison below is about the order: stop, then cleanup.
        ran.removeAll("killall vantrel");
        QCOMPARE(ran, expectBlocked ? QStringList({stopLine, cleanupLine, "vantrel --cleanup"}) : QStringList{stopLine});
        QCOMPARE(m_controller->isBlocked(), false);
        QCOMPARE(m_messenger->calls(), expectBlocked ? QStringList() : QStringList{"toast:关闭异常"});
        QVERIFY(!logBytes().contains(password.toUtf8()));
    }

    void aFailedCleanupKeepsTheBlockAndSaysSo()
    {
        storePassword(password);
        setRules(blockRules);
        makeController();
        // No core is started in this test: the block is found the way launch finds it, from the
        // rules and an empty process listing.
        QVERIFY(awaitTask(m_controller->checkForLeftBlock()).succeeded);
        QVERIFY(m_controller->isBlocked());
        ScopedEnv fails("SHIM_CLEANUP_FAIL", QByteArray("1"));
        PrintCapture printed;
        // The result is "fail" and blocked stays true, so the user can try again; clearing the
        // flag would take away the way out while the machine is still closed.
        QCOMPARE(awaitTask(m_controller->stopAndOpen()).value, std::optional<QString>("fail"));
        QCOMPARE(m_shims->count(cleanupLine), 1);
        QVERIFY(m_controller->isBlocked());
        QCOMPARE(m_messenger->calls(), QStringList{"toast:关闭异常"});
        QVERIFY(printed.lines().contains("关闭异常"));
    }

    // At launch: a block with no core to own it is a dead core's.
    void launchFindsALeftBlock_data()
    {
        QTest::addColumn<QByteArray>("rules");
        QTest::addColumn<bool>("coreRuns");
        QTest::addColumn<bool>("listingFails");
        QTest::addColumn<bool>("expectBlocked");
        QTest::newRow("block, no core") << blockRules << false << false << true;
        // The rules look the same with a living core, so the process listing decides: a listed
        // core owns its block, and nothing is shown.
        QTest::newRow("block of a running core") << blockRules << true << false << false;
        QTest::newRow("no block") << QByteArray("0:\tfrom all lookup local\n") << false << false << false;
        // Unlike after a crash, nothing here says a block may be there.
        QTest::newRow("rules unreadable") << QByteArray("!") << false << false << false;
        // Without a listing it is unknown whether a core owns the block, and the doubt is settled
        // in favour of not blocked.
        QTest::newRow("process listing fails") << blockRules << false << true << false;
    }
    void launchFindsALeftBlock()
    {
        QFETCH(QByteArray, rules);
        QFETCH(bool, coreRuns);
        QFETCH(bool, listingFails);
        QFETCH(bool, expectBlocked);
        rules == "!" ? setRules("!", "!") : setRules(rules);
        ScopedEnv listed("SHIM_PS_EXTRA", coreRuns ? std::optional(QByteArray("./vantrel -c latest.json")) : std::nullopt);
        ScopedEnv fails("SHIM_PS_FAIL", listingFails ? std::optional(QByteArray("1")) : std::nullopt);
        makeController();
        QSignalSpy blocked(m_controller.get(), &CoreController::blockedChanged);
        QVERIFY(awaitTask(m_controller->checkForLeftBlock()).succeeded);
        QCOMPARE(m_controller->isBlocked(), expectBlocked);
        // One signal when the flag turns true and none when it stays false: a check that finds
        // nothing new is silent.
        QCOMPARE(blocked.size(), expectBlocked ? 1 : 0);
        QCOMPARE(m_messenger->calls(), QStringList());
        // Only reading: nothing runs as root.
        QCOMPARE(m_shims->log().filter("sudo"), QStringList());
    }

    // The core's own lines: a loss longer than the delay shows as reconnecting, until it says the
    // node is back or it ends.
    void nodeLossShowsAsReconnecting()
    {
        storePassword(password);
        m_shims->setRoutes({upRoute});
        // Shorter than the default of 5 s to save time, but long enough for the checks to tell a
        // delay counted from the first line from one counted from the repeat.
        makeController(0, 1500ms);
        QSignalSpy reconnecting(m_controller.get(), &CoreController::reconnectingChanged);
        std::shared_ptr<Outcome<void>> run;
        startCore(m_controller, run);
        QTRY_VERIFY(m_bloc->state().connectStatus);

        // A loss shorter than the delay passes unseen.
        coreSays("vantrel: node lost: no answer from the node; reconnecting");
        QTest::qWait(100);
        coreSays("vantrel: node back: a.example");
        // Counted from the "node back" line and longer than the 1500 ms delay, so a timer that the
        // line had failed to stop would have fired by now.
        QTest::qWait(1600);
        QCOMPARE(reconnecting.size(), 0);

        QElapsedTimer clock;
        clock.start();
        coreSays("vantrel: node lost: the path to the node changed; reconnecting");
        // Lines that only repeat the loss do not put the state off: it comes 1.5 s after the first
        // line, about 0.5 s after the repeat, where a delay counted anew would bring it 1.5 s after
        // the repeat. The bound between them leaves a loaded machine 0.7 s.
        QTest::qWait(1000);
        coreSays("vantrel: node lost: still no answer; reconnecting");
        QElapsedTimer sinceRepeat;
        sinceRepeat.start();
        QTRY_COMPARE_WITH_TIMEOUT(reconnecting.size(), 1, 5000);
        // A little less than the full 1500 ms, to allow for coarse timers; a state shown at the
        // first line would still fail.
        QVERIFY(clock.elapsed() >= 1400);
        QVERIFY2(sinceRepeat.elapsed() < 1200, qPrintable(QString::number(sinceRepeat.elapsed())));
        QCOMPARE(reconnecting.last(), QVariantList{true});
        QVERIFY(m_controller->isReconnecting());
        // Reconnecting is a state within the connection: the core runs on, and the client goes on
        // showing connected.
        QVERIFY(m_bloc->state().connectStatus);

        coreSays("vantrel: node back: a.example");
        QTRY_COMPARE(reconnecting.size(), 2);
        QCOMPARE(reconnecting.last(), QVariantList{false});

        // A core that ends while reconnecting is no longer reconnecting.
        coreSays("vantrel: node lost: no answer; reconnecting");
        QTRY_COMPARE(reconnecting.size(), 3);
        QCOMPARE(awaitTask(m_controller->_killPid()).value, std::optional<QString>("success"));
        QTRY_VERIFY(run->done);
        // Two losses make four changes, on and off twice. The last one comes from the core's end,
        // not from a line it printed.
        QCOMPARE(reconnecting.size(), 4);
        QVERIFY(!m_controller->isReconnecting());
        QCOMPARE(m_messenger->calls().filter("开启失败+"), QStringList());
    }

    // After a wake: one poll at once, and the screens follow it only where they disagree.
    void checkTunnelNowPollsOnce_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("shownConnected");
        QTest::addColumn<bool>("expectConnected");
        QTest::addColumn<QList<bool>>("trays");
        QTest::addColumn<QStringList>("notified");
        QTest::newRow("carried, shown") << upRoute << true << true << QList<bool>() << QStringList();
        QTest::newRow("gone, shown") << downRoute << true << false << QList<bool>{false} << QStringList{"代理已关闭"};
        QTest::newRow("carried, not shown") << upRoute << false << true << QList<bool>{true} << QStringList{"代理已启动"};
        // A query that fails says nothing about the tunnel, so what is shown stays as it is, and
        // the check itself still succeeds.
        QTest::newRow("route query fails") << QString("!Cannot talk to rtnetlink") << true << true << QList<bool>()
                                           << QStringList();
    }
    void checkTunnelNowPollsOnce()
    {
        QFETCH(QString, route);
        QFETCH(bool, shownConnected);
        QFETCH(bool, expectConnected);
        QFETCH(QList<bool>, trays);
        QFETCH(QStringList, notified);
        storePassword(password);
        // Without a core of this controller, nothing is polled.
        makeController();
        // The log stays empty: without a running core of its own the controller returns before any
        // command is run.
        QVERIFY(awaitTask(m_controller->checkTunnelNow()).succeeded);
        QCOMPARE(m_shims->log(), QStringList());

        // With the down route the start's monitor runs out without seeing the tunnel, which gives
        // a running core that is shown as disconnected.
        m_shims->setRoutes({shownConnected ? upRoute : downRoute});
        std::shared_ptr<Outcome<void>> run;
        startCore(m_controller, run);
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->findChildren<TunnelMonitor*>().isEmpty(), 5000);
        QCOMPARE(m_bloc->state().connectStatus, shownConnected);
        m_shims->setRoutes({route});
        m_trays.clear();
        m_notifications.clear();
        const int polls = m_shims->count(routeLine);
        QVERIFY(awaitTask(m_controller->checkTunnelNow()).succeeded);
        // Exactly one query more than before. The monitor had ended before the count was taken, so
        // the extra one belongs to this call.
        QCOMPARE(m_shims->count(routeLine), polls + 1);
        QTRY_COMPARE(m_bloc->state().connectStatus, expectConnected);
        QCOMPARE(m_trays, trays);
        QCOMPARE(bodies(), notified);
        // Even when the route is gone the check only corrects what is shown; the core is left
        // running.
        QVERIFY(!run->done);
    }

    // logind's wake signal, as the client wires it, makes one poll at once.
    void aWakePollsTheRouteAtOnce()
    {
        if (!QDBusConnection::sessionBus().isConnected()) {
            QSKIP("no session bus: run the suite through scripts/test");
        }
        // A second connection to the same bus plays logind, so the signal comes from another peer
        // that owns the service's name, as it does in real use.
        QDBusConnection logind = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "logind");
        // A failed check returns from the test at once; the guard gives up the name and the
        // connection on that path as well.
        const auto release = qScopeGuard([&] {
            logind.unregisterService(Login1WakeNotifier::service);
            QDBusConnection::disconnectFromBus("logind");
        });
        QVERIFY(logind.registerService(Login1WakeNotifier::service));
        // logind sends this signal twice for one sleep: with true before the machine goes to sleep
        // and with false after it has woken.
        const auto send = [&](bool sleeping) {
            QDBusMessage signal = QDBusMessage::createSignal(
                Login1WakeNotifier::path, Login1WakeNotifier::managerInterface, Login1WakeNotifier::member);
            signal << sleeping;
            return logind.send(signal);
        };
        storePassword(password);
        m_shims->setRoutes({upRoute});
        makeController();
        Login1WakeNotifier wake(QDBusConnection::sessionBus());
        // The controller is the context object, so the connection ends with it, and a late signal
        // cannot reach a controller that is gone.
        connect(&wake, &WakeNotifier::woken, m_controller.get(),
            [this] { fireAndForget(m_controller->checkTunnelNow()); });
        std::shared_ptr<Outcome<void>> run;
        startCore(m_controller, run);
        QTRY_VERIFY(m_bloc->state().connectStatus);
        QTRY_VERIFY(m_controller->findChildren<TunnelMonitor*>().isEmpty());
        // Polls of the start's monitor may overlap on a slow machine; after it ended nothing polls.
        const int polls = m_shims->count(routeLine);

        // Going to sleep must not poll; the 200 ms leave time for a poll to show up in the log.
        QVERIFY(send(true));
        QTest::qWait(200);
        QCOMPARE(m_shims->count(routeLine), polls);
        // Changed before the wake is announced, so that the poll it causes already finds the
        // tunnel gone.
        m_shims->setRoutes({downRoute});
        QVERIFY(send(false));
        // With the monitor gone, only the wake's own poll can see the tunnel gone.
        QTRY_VERIFY(!m_bloc->state().connectStatus);
        QTest::qWait(200);
        QCOMPARE(m_shims->count(routeLine), polls + 1);
    }

    // The stop command ends every core: a core that ends by a signal after a stop ended on purpose
    // only when the controller that sent it shares its owner's count, as the pages of one client do.
    void anotherControllersStopIsAFailureUnlessShared_data()
    {
        QTest::addColumn<bool>("shared");
        QTest::addColumn<int>("failures");
        QTest::newRow("shared") << true << 0;
        QTest::newRow("apart") << false << 1;
    }

    void anotherControllersStopIsAFailureUnlessShared()
    {
        QFETCH(bool, shared);
        QFETCH(int, failures);
        storePassword(password);
        makeController();
        // Works on the same bloc, messenger and store, as a second page of the client would, so a
        // failure reported by the first controller ends up in the messages read below. Its prompt
        // does nothing, since a stop opens none.
        CoreController other(*m_bloc, *m_messenger, *m_store, [](auto, auto) {}, linuxCommands, 40ms);
        if (shared) {
            const CoreController::StopCount count = std::make_shared<quint64>(0);
            // Shared before the start, so the running core's owner sees the count change when the
            // other controller sends the stop.
            m_controller->shareStopCount(count);
            other.shareStopCount(count);
        }
        std::shared_ptr<Outcome<void>> first;
        startCore(m_controller, first);

        // The core ends by the same signal in both rows; only the shared count lets its owner take
        // that for a wanted end. Apart, it reports one failure.
        QCOMPARE(awaitTask(other._killPid()).value, std::optional<QString>("success"));
        QTRY_VERIFY(first->done);
        const QStringList failed = m_messenger->calls().filter("toast:开启失败+");
        QCOMPARE(failed.size(), failures);
        if (failures > 0) {
            QVERIFY2(failed.first().startsWith("toast:开启失败+ended by a signal"), qPrintable(failed.first()));
        }
        QCOMPARE(m_shims->count(startLine), 1); // not started again
    }

    void switchWhenTheCoreIsGoneBeforeTheStop()
    {
        storePassword(password);
        // The listing names a core although none runs, which is what a core ending between the
        // listing and the stop looks like.
        ScopedEnv listed("SHIM_PS_EXTRA", QByteArray("./vantrel -c latest.json"));
        makeController();
        const auto out = awaitTask(m_controller->_switchNode());
        QVERIFY(out.succeeded);
        // The order shows the path: the start is announced, the stop finds nothing to end, and the
        // switch gives up with an explanation instead of starting a core.
        QCOMPARE(m_messenger->calls(), QStringList({starting, "toast:关闭异常", "info:经清理旧的代理失败"}));
        QTest::qWait(200);
        QCOMPARE(m_shims->count(startLine), 0);
        QCOMPARE(m_prompts, 0);
    }

    void switchFailsWhenTheListingFails()
    {
        ScopedEnv fail("SHIM_PS_FAIL", QByteArray("1"));
        makeController();
        const auto out = awaitTask(m_controller->_switchNode());
        // A listing that fails leaves open whether a core runs, so the switch neither stops nor
        // starts one. The error goes to the caller with the command in it, and no message is
        // shown.
        QVERIFY(out.failed());
        QVERIFY(out.error.contains("ps -A -o args"));
        QCOMPARE(m_messenger->calls(), QStringList());
    }

    void startBeforeOpensThePromptWithoutAPassword_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::newRow("none") << std::optional<QString>();
        // An empty text in the store counts as no password: it leads to the prompt and is not
        // tried with sudo.
        QTest::newRow("empty") << std::optional<QString>(QString());
    }
    void startBeforeOpensThePromptWithoutAPassword()
    {
        QFETCH(std::optional<QString>, stored);
        if (stored) {
            storePassword(*stored);
        }
        makeController();
        QVERIFY(awaitTask(m_controller->_vantrelStartBefore()).succeeded);
        QCOMPARE(m_prompts, 1);
        // The prompt comes before any command; cancelling it later must leave the log just as
        // empty.
        QCOMPARE(m_shims->log(), QStringList());

        m_cancel();
        QCOMPARE(m_messenger->calls(), QStringList{"toast:启动已撤销"});
        QTest::qWait(100);
        QCOMPARE(m_shims->log(), QStringList());
    }

    void promptTestsThePasswordBeforeStoringIt()
    {
        m_shims->setRoutes({upRoute});
        makeController();
        QVERIFY(awaitTask(m_controller->_vantrelStartBefore()).succeeded);
        QCOMPARE(m_prompts, 1);

        m_confirm(QStringLiteral("wrong"));
        QTRY_COMPARE(m_messenger->calls(), QStringList{"toast:管理员密码输入不正确"});
        // A password is tried with a harmless command, sudo ls, and stored only when sudo accepts
        // it, so a wrong one leaves the store empty.
        QCOMPARE(m_shims->log(), QStringList{testLine});
        QCOMPARE(stored(), std::optional<QString>());

        // A password of spaces is tested like any other.
        m_confirm(QStringLiteral("   "));
        // The text of the second message equals the first, so the count has to be waited for;
        // comparing the text alone would pass before the test had run.
        QTRY_COMPARE(m_messenger->calls().size(), 2);
        QCOMPARE(m_messenger->calls().last(), QString("toast:管理员密码输入不正确"));

        // The same callback is used a third time: a wrong password leaves the prompt usable, and
        // the right one leads straight on to the start.
        m_confirm(password);
        QTRY_VERIFY(m_shims->coreRunning());
        QCOMPARE(stored(), std::optional(password));
        QCOMPARE(m_messenger->calls().value(2), starting);
        QTRY_VERIFY(m_bloc->state().connectStatus);

        // The stored password is used by the next start: no prompt.
        QVERIFY(awaitTask(m_controller->_killPid()).value == QString("success"));
        QVERIFY(awaitTask(m_controller->_vantrelStartBefore()).succeeded);
        // Still the one prompt from the beginning, although a second start has been made.
        QCOMPARE(m_prompts, 1);
        QTRY_VERIFY(m_shims->coreRunning());
    }

    void startReadsTheNodeOnceAtTheBeginning()
    {
        // The first poll finds the tunnel down and the next one up, so the monitor connects some
        // time after the index has changed.
        m_shims->setRoutes({downRoute, upRoute});
        makeController(0);
        std::shared_ptr<Outcome<void>> run;
        // Selects the other node while the start is under way. The state must then hold both:
        // nodeIndex 1 as the new choice and nodes[0] as the node the core runs with.
        startCore(m_controller, run, [this] { m_bloc->add(UpdateNodeIndexEvent{1}); });
        QTRY_VERIFY(m_bloc->state().connectStatus);
        QTRY_COMPARE(m_bloc->state().nodeIndex, 1);
        QCOMPARE(m_bloc->state().connectedNode, nodes[0]);
        const QByteArray config = [&] {
            QFile f(m_home->configDir() + "/latest.json");
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QVERIFY(config.contains("a.example"));
        QCOMPARE(m_shims->log().filter("vantrel -c latest.json").size(), 2); // sudo line and the core
    }

    void startStopsBeforeTheCore_data()
    {
        QTest::addColumn<int>("nodeIndex");
        QTest::addColumn<bool>("withDir");
        QTest::addColumn<bool>("writeFails");
        // %1 is the configuration directory.
        QTest::addColumn<QString>("message");
        // The list has two nodes, so index 5 selects none; the start ends with a message instead
        // of reading past the end.
        QTest::newRow("index past the list") << 5 << true << false << "toast:没有选中的节点，代理未启动";
        QTest::newRow("no configDir") << 0 << false << false << "toast:没有配置目录，代理未启动";
        // The core would run on the previous node's file.
        QTest::newRow("configuration not written")
            << 0 << true << true << "toast:开启失败+cannot write %1/latest.json: Is a directory";
    }
    void startStopsBeforeTheCore()
    {
        QFETCH(int, nodeIndex);
        QFETCH(bool, withDir);
        QFETCH(bool, writeFails);
        QFETCH(QString, message);
        if (!withDir) {
            // An empty text counts as no directory at all.
            Preferences::instance()->setString(PrefKeys::configDir, QString());
        }
        if (writeFails) {
            // A directory that is not empty cannot be renamed over.
            QVERIFY(QDir().mkpath(m_home->configDir() + "/latest.json/kept"));
        }
        makeController(nodeIndex);
        QSignalSpy monitors(m_controller.get(), &CoreController::monitorStarted);
        // A start that went on would not end: its core runs until stopped.
        const auto out = awaitTask(m_controller->_start(password), 5s);
        QTest::qWait(100); // a monitor would have polled twice by now
        // The starting message comes before the checks, so it is expected even where the start
        // goes no further. The directory is new for each test, hence the placeholder filled in
        // here.
        QCOMPARE(m_messenger->calls(), QStringList({starting, QString(message).replace("%1", m_home->configDir())}));
        QCOMPARE(m_shims->log(), QStringList());
        QCOMPARE(monitors.size(), 0);
        // These refusals are told to the user as messages; the task itself ends normally, without
        // an exception.
        QVERIFY(out.succeeded);
    }

    void aFailingCoreIsReportedAndTheMonitorRunsOn()
    {
        ScopedEnv fail("SHIM_CORE_FAIL", QByteArray("1"));
        makeController();
        QSignalSpy monitors(m_controller.get(), &CoreController::monitorStarted);
        // Can be awaited directly, without startCore(): a core that fails at once also ends the
        // start at once.
        const auto out = awaitTask(m_controller->_start(password));
        QVERIFY(out.succeeded);
        const QStringList failed = m_messenger->calls().filter("toast:开启失败+");
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed[0].contains("exit status 1"));
        QVERIFY(failed[0].contains("sudo --stdin ./vantrel -c latest.json"));
        QCOMPARE(monitors.size(), 1);
        // The monitor does not depend on the core's fate: it goes through its whole run of 11
        // polls, which at 40 ms apart takes about half a second.
        QTRY_COMPARE_WITH_TIMEOUT(m_shims->count(routeLine), 11, 5000);
        // As many notifications as polls: while the tunnel is not seen, each poll makes one.
        QTRY_COMPARE(m_notifications.size(), 11);
        // The password was handed to _start() directly, and a start does not store it; that is
        // left to the prompt.
        QCOMPARE(stored(), std::optional<QString>());
    }

    void killPidResults_data()
    {
        QTest::addColumn<bool>("coreRuns");
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<bool>("sudoAsks");
        QTest::addColumn<QString>("result");
        QTest::newRow("running, right password") << true << std::optional<QString>(password) << true << "success";
        QTest::newRow("nothing to stop") << false << std::optional<QString>(password) << true << "fail";
        // The core is already running by then, started with the right password; only the stop
        // reads the wrong one from the store.
        QTest::newRow("wrong stored password") << true << std::optional<QString>("old") << true << "fail";
        QTest::newRow("no password, sudo asks") << true << std::optional<QString>() << true << "fail";
        QTest::newRow("no password, sudo does not ask") << true << std::optional<QString>() << false << "success";
    }
    void killPidResults()
    {
        QFETCH(bool, coreRuns);
        QFETCH(std::optional<QString>, stored);
        QFETCH(bool, sudoAsks);
        QFETCH(QString, result);
        makeController();
        std::shared_ptr<Outcome<void>> run;
        if (coreRuns) {
            // Comes before the store and sudo are changed, so the core starts under normal
            // conditions in every row that needs one, and the changes touch the stop alone.
            startCore(m_controller, run);
        }
        if (stored) {
            storePassword(*stored);
        }
        if (!sudoAsks) {
            // From here on sudo lets commands through without asking, as it does for a user who
            // needs no password.
            m_shims->acceptPassword(std::nullopt);
        }
        PrintCapture printed;
        m_messenger->clear();
        const auto out = awaitTask(m_controller->_killPid());
        QCOMPARE(out.value, std::optional(result));
        // The stop is tried once in every row, even without a stored password, because sudo may
        // not ask for one; its result decides, not the store.
        QCOMPARE(m_shims->count(stopLine), 1);
        if (result == "success") {
            QTRY_VERIFY(!m_shims->coreRunning());
            // `run` is set only where a core was started; both rows that expect success have one.
            QTRY_VERIFY(run->done);
        } else {
            QVERIFY(m_messenger->calls().contains("toast:关闭异常"));
            QVERIFY(printed.lines().contains("关闭异常"));
        }
    }
};

QTEST_MAIN(TestCoreController)
#include "tst_corecontroller.moc"
