// Drives the real client's window for bench/window: times language switches from the event to the
// next paint of the side menu, and takes screenshots of the screens a user sees.
//
//   window-tour --language-switch N     prints one line per switch: "switch-ms <ms>"
//   window-tour --screenshots DIR       writes settings-zh.png, settings-en.png, menu-en.png,
//                                       toast.png, busy.png, nodelist.png, nodelist-latency-zh.png,
//                                       nodelist-latency-en.png, blocked-en.png, blocked-zh.png,
//                                       prompt.png, prompt-empty.png, connected.png, tray-menu.png

#include "app/FileCopier.h"
#include "app/MyApp.h"
#include "app/Startup.h"
#include "desktop/MessageOverlay.h"
#include "desktop/QtTrayFacility.h"
#include "settings/CredentialStore.h"
#include "state/NodeBloc.h"
#include "ui/BlockBanner.h"
#include "ui/CustomDialog.h"
#include "ui/HomePage.h"
#include "ui/LoginService.h"
#include "ui/NodeListModel.h"
#include "ui/NodelistPage.h"
#include "ui/SideMenuEntry.h"
#include "ui/SystemTray.h"

#include <QApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>

#include <cstdio>

using namespace std::chrono_literals;

namespace
{
    // Fires once at the next paint of the watched widget.
    class PaintWatch final : public QObject
    {
        Q_OBJECT

    public:
        using QObject::QObject;

    Q_SIGNALS:
        void painted();

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Paint) {
                Q_EMIT painted();
            }
            return QObject::eventFilter(watched, event);
        }
    };

    QCoro::Task<> settle()
    {
        QTimer timer;
        timer.start(400ms);
        co_await timer;
    }

    void shoot(const QString& file)
    {
        // The X server's own picture, as a user sees it; the window's grab when there is no X.
        if (!qEnvironmentVariableIsEmpty("DISPLAY") && QProcess::execute("import", {"-window", "root", file}) == 0) {
            return;
        }
        QGuiApplication::primaryScreen()->grabWindow(0).save(file);
    }

    const QList<NodeModel> tourNodes{
        {"203.0.113.1", "tokyo.example", "pw-1", 443, "日本", "东京"},
        {"203.0.113.2", "sg.example", "pw-2", 8443, "新加坡", "新加坡"},
        {"203.0.113.3", "hk.example", "pw-3", 443, "中国香港", "香港"},
    };

    // The node list with three nodes, the switch's password prompt over it, the connected button
    // and the tray's menu, in Chinese.
    QCoro::Task<int> nodeScreens(MyApp* app, QtTrayFacility* facility, HomePage* home, QString dir)
    {
        app->overlay().dismiss();
        app->bloc().add(ChangeLanguageEvent{QStringLiteral("zh")});
        app->bloc().add(AddNodeEvent{tourNodes});
        app->bloc().add(UpdateNodeIndexEvent{1});
        app->bloc().add(UpdateMenuIndexEvent{1});
        co_await settle();
        // The page sits in its lazy holder, built by now since it shows.
        auto* page = home->pageArea()->currentWidget()->findChild<NodelistPage*>();
        if (!page) {
            std::fprintf(stderr, "no node list page\n");
            co_return 1;
        }
        shoot(dir + QStringLiteral("/nodelist.png"));

        // The figures of each kind, set directly: the tour's nodes answer no handshake.
        page->latencyProbe().cancel();
        if (auto* rows = qobject_cast<NodeListModel*>(page->listView()->model())) {
            const auto now = Latency::Clock::now();
            rows->setLatency(0, {Latency::Outcome::Measured, 18, now});
            rows->setLatency(1, {Latency::Outcome::Timeout, 0, now});
            rows->setLatency(2, {Latency::Outcome::Failed, 0, now});
        }
        co_await settle();
        shoot(dir + QStringLiteral("/nodelist-latency-zh.png"));
        app->bloc().add(ChangeLanguageEvent{QStringLiteral("en")});
        co_await settle();
        shoot(dir + QStringLiteral("/nodelist-latency-en.png"));

        // A dead core's block, as the window shows it above the page, in both languages.
        app->blockBanner().setBlocked(true);
        co_await settle();
        shoot(dir + QStringLiteral("/blocked-en.png"));
        app->bloc().add(ChangeLanguageEvent{QStringLiteral("zh")});
        co_await settle();
        shoot(dir + QStringLiteral("/blocked-zh.png"));
        app->blockBanner().setBlocked(false);
        co_await settle();

        // The switch as a user presses it: nothing runs and no password is stored here, so the
        // prompt opens. It is cancelled, so nothing is ever started.
        page->switchButton()->click();
        for (int i = 0; i < 50 && !qobject_cast<CustomDialog*>(QApplication::activeModalWidget()); ++i) {
            co_await settle();
        }
        auto* prompt = qobject_cast<CustomDialog*>(QApplication::activeModalWidget());
        if (!prompt) {
            std::fprintf(stderr, "no password prompt\n");
            co_return 1;
        }
        prompt->field()->setText(QStringLiteral("password"));
        co_await settle();
        shoot(dir + QStringLiteral("/prompt.png"));
        // Confirmed empty: the prompt stays and says why.
        prompt->field()->clear();
        prompt->confirmButton()->click();
        co_await settle();
        shoot(dir + QStringLiteral("/prompt-empty.png"));
        app->overlay().dismiss();
        prompt->cancelButton()->click();
        co_await settle();
        app->overlay().dismiss();

        app->bloc().add(UpdateConnectedNodeEvent{tourNodes.at(1)});
        app->bloc().add(UpdateConnectStatusEvent{true});
        co_await settle();
        shoot(dir + QStringLiteral("/connected.png"));

        // There is no tray host on Xvfb: the menu is opened where the panel would open it.
        auto* tray = page->findChild<SystemTray*>();
        if (tray && facility) {
            tray->_buildTray(true);
            if (QMenu* menu = facility->attachedMenuForTesting()) {
                const QWidget* window = app->window();
                menu->popup(window->mapToGlobal(QPoint(window->width() - menu->sizeHint().width() - 8, 8)));
                co_await settle();
                shoot(dir + QStringLiteral("/tray-menu.png"));
                menu->hide();
            }
        }
        co_return 0;
    }

    QCoro::Task<int> tour(Startup& startup, QtTrayFacility& facility, QString mode, QString argument)
    {
        co_await startup.run();
        co_await settle();
        MyApp* app = startup.root();
        auto* home = qobject_cast<HomePage*>(app->currentScreen());
        if (!home) {
            std::fprintf(stderr, "no main page\n");
            co_return 1;
        }

        if (mode == QLatin1String("--language-switch")) {
            PaintWatch watch;
            home->menuEntry(0)->installEventFilter(&watch);
            const int switches = argument.toInt();
            for (int i = 0; i < switches; ++i) {
                const QString code = i % 2 == 0 ? QStringLiteral("en") : QStringLiteral("zh");
                QElapsedTimer timer;
                timer.start();
                app->bloc().add(ChangeLanguageEvent{code});
                co_await qCoro(&watch, &PaintWatch::painted);
                std::printf("switch-ms %.3f\n", double(timer.nsecsElapsed()) / 1e6);
                std::fflush(stdout);
                co_await settle();
            }
            co_return 0;
        }

        const QString dir = argument;
        shoot(dir + QStringLiteral("/settings-zh.png"));
        app->bloc().add(ChangeLanguageEvent{QStringLiteral("en")});
        co_await settle();
        shoot(dir + QStringLiteral("/settings-en.png"));
        app->bloc().add(ChangeLanguageEvent{QStringLiteral("zh")});
        co_await settle();
        home->loginService()->addressController()->setText(QStringLiteral("http://127.0.0.1"));
        home->loginService()->idController()->setText(QStringLiteral("42"));
        home->loginService()->englishButton()->click();
        co_await settle();
        shoot(dir + QStringLiteral("/menu-en.png"));
        app->overlay().toast(QStringLiteral("获取服务器配置成功！"));
        co_await settle();
        shoot(dir + QStringLiteral("/toast.png"));
        app->overlay().busy(QStringLiteral("正在获取..."));
        co_await settle();
        shoot(dir + QStringLiteral("/busy.png"));
        co_return co_await nodeScreens(app, &facility, home, dir);
    }
}

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = QApplication::arguments();
    if (args.size() != 3
        || (args[1] != QLatin1String("--language-switch") && args[1] != QLatin1String("--screenshots"))) {
        std::fprintf(stderr, "usage: window-tour --language-switch N | --screenshots DIR\n");
        return 2;
    }
    QtTrayFacility facility;
    Startup startup(
        facility, std::make_unique<KeychainCredentialStore>(), std::make_shared<PlatformFileCopier>());
    QCoro::Task<> done = [&facility](Startup& startup, QString mode, QString argument) -> QCoro::Task<> {
        const int status = co_await tour(startup, facility, mode, argument);
        QCoreApplication::exit(status);
    }(startup, args[1], args[2]);
    return QApplication::exec();
}

#include "window_tour.moc"
