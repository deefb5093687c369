#include "TestSupport.h"
#include "fixtures/RecordingMessenger.h"
#include "i18n/AppLocale.h"
#include "i18n/S.h"
#include "settings/Autostart.h"
#include "settings/CredentialStore.h"
#include "settings/PrefKeys.h"
#include "state/NodeBloc.h"
#include "ui/ConnectOnStart.h"
#include "ui/LoginService.h"

#include <QAccessible>
#include <QCheckBox>
#include <QCoreApplication>
#include <QSignalSpy>

#include <memory>

using namespace std::chrono_literals;

namespace
{
    QString readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QString pref(const char* key)
    {
        return Preferences::instance()->getString(QString::fromLatin1(key)).value_or(QStringLiteral("(absent)"));
    }

    // Sets a box as a user would: a mouse click, the accessibility toggle action a screen reader
    // calls (which emits no clicked), or Space on the focused box.
    void flip(QCheckBox* box, const QString& how)
    {
        if (how == "click") {
            box->click();
        } else if (how == "accessible toggle") {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
            QVERIFY(accessible && accessible->actionInterface());
            QVERIFY(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
            accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        } else {
            QTest::keyClick(box, Qt::Key_Space);
        }
    }

    const NodeModel tokyo{"127.0.0.1", "jp.example", "node-secret", 443, "日本", "东京"};
    const NodeModel seoul{"127.0.0.2", "kr.example", "node-secret", 443, "韩国", "首尔"};
}

class TestStartOptions : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        S::load(AppLocale("zh"));
    }

    void cleanup() { m_home.reset(); }

    // The entry lies under XDG_CONFIG_HOME when that is an absolute path, else under ~/.config.
    void entryPath_data()
    {
        QTest::addColumn<QString>("configHome"); // "~" stands for the test's home
        QTest::addColumn<QString>("expected");
        QTest::newRow("XDG_CONFIG_HOME set") << "~/elsewhere"
                                             << "~/elsewhere/autostart/vantrel-desktop.desktop";
        QTest::newRow("unset") << ""
                               << "~/.config/autostart/vantrel-desktop.desktop";
        QTest::newRow("relative, ignored") << "relative/dir"
                                           << "~/.config/autostart/vantrel-desktop.desktop";
    }

    void entryPath()
    {
        QFETCH(QString, configHome);
        QFETCH(QString, expected);
        const QString home = m_home->path();
        configHome.replace(QLatin1Char('~'), home);
        const ScopedEnv env("XDG_CONFIG_HOME",
            configHome.isEmpty() ? std::nullopt : std::optional<QByteArray>(configHome.toLocal8Bit()));
        QCOMPARE(Autostart::entryPath(), expected.replace(QLatin1Char('~'), home));
    }

    // The Exec line: the program and --hidden, quoted and escaped where the entry format needs it.
    void entryText_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("package") << "/usr/bin/vantrel-desktop"
                                 << "Exec=/usr/bin/vantrel-desktop --hidden";
        QTest::newRow("space") << "/home/a b/build/vantrel-desktop"
                               << "Exec=\"/home/a b/build/vantrel-desktop\" --hidden";
        QTest::newRow("quote and dollar") << "/tmp/it's$x/v"
                                          << "Exec=\"/tmp/it's\\\\$x/v\" --hidden";
        QTest::newRow("percent") << "/tmp/100%/v"
                                 << "Exec=/tmp/100%%/v --hidden";
    }

    void entryText()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        const QStringList lines = QString::fromUtf8(Autostart::entryText(program)).split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), QStringLiteral("[Desktop Entry]"));
        QVERIFY(lines.contains(QStringLiteral("Type=Application")));
        QVERIFY2(lines.contains(exec), qPrintable(lines.join(QLatin1Char('|'))));
    }

    // Both boxes start off and write nothing; start at login writes the entry and removes it again,
    // and nothing else in the autostart directory; each box keeps its preference. However the box
    // is set.
    void checkBoxesFollowTheUser_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("mouse") << "click";
        QTest::newRow("screen reader") << "accessible toggle";
        QTest::newRow("keyboard") << "space";
    }

    void checkBoxesFollowTheUser()
    {
        QFETCH(QString, how);
        NodeBloc bloc;
        RecordingMessenger messages;
        LoginService page(bloc, messages);
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCheckBox* atLogin = page.startAtLoginBox();
        QCheckBox* onStart = page.connectOnStartBox();
        QVERIFY(!atLogin->isChecked() && !onStart->isChecked());
        QCOMPARE(atLogin->accessibleName(), QStringLiteral("登录时启动"));
        QCOMPARE(onStart->accessibleName(), QStringLiteral("启动后自动连接"));
        QCOMPARE(pref(PrefKeys::startAtLogin), QStringLiteral("(absent)"));
        const QString entry = Autostart::entryPath();
        QVERIFY(!QFile::exists(entry));
        const QString neighbour = QFileInfo(entry).absolutePath() + QStringLiteral("/other.desktop");

        flip(atLogin, how);
        QVERIFY(QFile::exists(entry));
        QVERIFY(readAll(entry).contains(
            QStringLiteral("\nExec=%1 --hidden\n").arg(QCoreApplication::applicationFilePath())));
        QCOMPARE(pref(PrefKeys::startAtLogin), QStringLiteral("true"));
        QVERIFY(writeFile(neighbour, "[Desktop Entry]\n"));

        flip(onStart, how);
        QCOMPARE(pref(PrefKeys::connectOnStart), QStringLiteral("true"));

        flip(atLogin, how);
        QVERIFY(!QFile::exists(entry));
        QVERIFY(QFile::exists(neighbour));
        QCOMPARE(pref(PrefKeys::startAtLogin), QStringLiteral("false"));
        QCOMPARE(pref(PrefKeys::connectOnStart), QStringLiteral("true"));
        QCOMPARE(messages.calls(), QStringList());

        // A page made later shows what is stored, in the language of the day.
        S::load(AppLocale("en"));
        LoginService later(bloc, messages);
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QVERIFY(!later.startAtLoginBox()->isChecked());
        QVERIFY(later.connectOnStartBox()->isChecked());
        QCOMPARE(later.startAtLoginBox()->accessibleName(), QStringLiteral("Start at login"));
        QCOMPARE(later.connectOnStartBox()->accessibleName(), QStringLiteral("Connect on start"));
    }

    // The page shows what is stored without writing it again: an entry removed by hand stays
    // removed until the user sets the box.
    void theRestoreWritesNothing()
    {
        Preferences::instance()->setString(PrefKeys::startAtLogin, "true");
        Preferences::instance()->setString(PrefKeys::connectOnStart, "true");
        NodeBloc bloc;
        RecordingMessenger messages;
        LoginService page(bloc, messages);
        QTRY_VERIFY(page.startAtLoginBox()->isChecked());
        QTRY_VERIFY(page.connectOnStartBox()->isChecked());
        QCoreApplication::processEvents();
        QVERIFY(!QFile::exists(Autostart::entryPath()));
        QCOMPARE(messages.calls(), QStringList());

        flip(page.connectOnStartBox(), "accessible toggle");
        QCOMPARE(pref(PrefKeys::connectOnStart), QStringLiteral("false"));
        QCOMPARE(pref(PrefKeys::startAtLogin), QStringLiteral("true"));
    }

    // An entry that cannot be written leaves the box off and says why.
    void anEntryThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("mouse") << "click";
        QTest::newRow("screen reader") << "accessible toggle";
    }

    void anEntryThatCannotBeWritten()
    {
        QFETCH(QString, how);
        const QString autostartDir = QFileInfo(Autostart::entryPath()).absolutePath();
        QVERIFY(QDir().mkpath(QFileInfo(autostartDir).absolutePath()));
        QVERIFY(writeFile(autostartDir, "a file where the directory should be"));
        NodeBloc bloc;
        RecordingMessenger messages;
        LoginService page(bloc, messages);
        flip(page.startAtLoginBox(), how);
        QVERIFY(!page.startAtLoginBox()->isChecked());
        QCOMPARE(messages.calls().size(), 1);
        QVERIFY(messages.calls().first().startsWith(QStringLiteral("error:")));
        QCOMPARE(pref(PrefKeys::startAtLogin), QStringLiteral("(absent)"));
    }

    // The connect on start: the switch with the stored password only; otherwise one message that
    // says why, and no switch, no prompt, no second try.
    void connectOnStart_data()
    {
        QTest::addColumn<QString>("enabled");
        QTest::addColumn<bool>("rememberTokyo");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("tokyoIp");
        QTest::addColumn<bool>("switches");
        QTest::addColumn<QString>("message");
        QTest::newRow("off") << "false" << true << "pw"
                             << "127.0.0.1" << false << "";
        QTest::newRow("stored password") << "true" << true << "pw"
                                         << "127.0.0.1" << true << "";
        QTest::newRow("no stored password")
            << "true" << true << ""
            << "127.0.0.1" << false << "启动时未连接：尚未保存管理员密码，请先手动连接一次";
        QTest::newRow("empty stored password")
            << "true" << true << "-"
            << "127.0.0.1" << false << "启动时未连接：尚未保存管理员密码，请先手动连接一次";
        // Without SO_BROADCAST the kernel refuses a datagram socket to the broadcast address, as it
        // refuses one to a network it has no route to.
        QTest::newRow("node never reachable") << "true" << true << "pw"
                                              << "255.255.255.255" << false << "启动时未连接：60 秒内没有到节点的路由";
        QTest::newRow("no node yet") << "true" << false << "pw"
                                     << "127.0.0.1" << false << "启动时未连接：还没有连接过任何节点";
    }

    void connectOnStart()
    {
        QFETCH(QString, enabled);
        QFETCH(bool, rememberTokyo);
        QFETCH(QString, password);
        QFETCH(QString, tokyoIp);
        QFETCH(bool, switches);
        QFETCH(QString, message);
        NodeModel node = tokyo;
        node.ip = tokyoIp;
        MemoryCredentialStore store;
        // "-": an empty text stored, which the core's start treats as none too.
        if (!password.isEmpty()) {
            QVERIFY(awaitTask(store.write(QStringLiteral("passwd"), password == "-" ? QString() : password)).succeeded);
        }
        Preferences::instance()->setString(QString::fromLatin1(PrefKeys::connectOnStart), enabled);

        // A run that connected the node leaves it for the next start.
        if (rememberTokyo) {
            NodeBloc earlier;
            RecordingMessenger quiet;
            ConnectOnStart recorder(earlier, store, quiet);
            earlier.add(UpdateConnectedNodeEvent{node});
            earlier.add(UpdateConnectStatusEvent{true});
            QCoreApplication::processEvents();
            QCOMPARE(ConnectOnStart::fromJson(pref(PrefKeys::lastNode)), std::optional<NodeModel>(node));
        }

        NodeBloc bloc;
        RecordingMessenger messages;
        ConnectOnStart start(bloc, store, messages, ConnectOnStart::Timing{50ms, 300ms});
        bloc.add(AddNodeEvent{{seoul}});
        QSignalSpy switched(&start, &ConnectOnStart::switchWanted);
        QSignalSpy refused(&start, &ConnectOnStart::notConnected);
        QVERIFY(awaitTask(start.run(), 5s).succeeded);
        QTest::qWait(200);
        QCOMPARE(switched.size(), switches ? 1 : 0);
        if (switches) {
            // The list of this run keeps its rows; the node joins the end and is selected.
            QCOMPARE(bloc.state().nodeModel, (QList<NodeModel>{seoul, node}));
            QCOMPARE(bloc.state().selectedNode(), std::optional<NodeModel>(node));
        } else {
            QCOMPARE(bloc.state().nodeModel, QList<NodeModel>{seoul});
        }
        QCOMPARE(messages.calls(), message.isEmpty() ? QStringList() : QStringList{"info:" + message});
        QCOMPARE(refused.size(), message.isEmpty() ? 0 : 1);
    }

    // What the wait for the network asks the kernel: a route to loopback exists, the broadcast
    // address is refused like an address with no route.
    void routeCheck()
    {
        QVERIFY(ConnectOnStart::routeExists(QStringLiteral("127.0.0.1")));
        QVERIFY(ConnectOnStart::routeExists(QStringLiteral("::1")));
        QVERIFY(!ConnectOnStart::routeExists(QStringLiteral("255.255.255.255")));
    }
};

QTEST_MAIN(TestStartOptions)
#include "tst_startoptions.moc"
